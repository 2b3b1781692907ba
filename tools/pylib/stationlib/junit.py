"""JUnit XML of a station run: one test case per phone, so a line's CI or
MES dashboards read it. FAIL is a <failure>, INCOMPLETE an <error> (the
test could not finish): neither reads as a pass. Every text in it, the
station's name too, is shown printable (clean.py): XML 1.0 cannot hold a
control character, even escaped."""
import io
import re
import xml.etree.ElementTree as ET

from . import files, text as text_
from .clean import printable


def clean(text):
    return printable("" if text is None else text)


def write(path, results, station, session, started, arg):
    failures = sum(r.verdict == "FAIL" for r in results)
    errors = sum(r.verdict == "INCOMPLETE" for r in results)
    total = sum(r.duration_s or 0 for r in results)
    suites = ET.Element("testsuites", name="ramcheck-station", tests=str(len(results)), failures=str(failures),
                        errors=str(errors), time=f"{total:.1f}")
    suite = ET.SubElement(suites, "testsuite", name=clean(f"ramcheck-station {station} {session}"),
                          tests=str(len(results)), failures=str(failures), errors=str(errors), skipped="0",
                          time=f"{total:.1f}", timestamp=clean(started), hostname=clean(station))
    props = ET.SubElement(suite, "properties")
    ET.SubElement(props, "property", name="argument", value=clean(arg))
    ET.SubElement(props, "property", name="session", value=clean(session))
    for r in sorted(results, key=lambda r: r.serial):
        model = re.sub(r"\W+", "_", r.model or "phone")
        case = ET.SubElement(suite, "testcase", classname=clean(f"ramcheck.{model}"), name=clean(r.serial),
                             time=f"{r.duration_s or 0:.1f}")
        details = [f"verdict: {r.verdict}", f"reason: {r.reason}"]
        if r.log_serial and r.log_serial != r.serial:
            details.append(f"log serial: {r.log_serial}")
        if r.flags:
            details.append(f"flags: {r.flags}")
        if r.analysis:
            details.append(f"analysis: {r.analysis}")
        if r.addresses:
            details.append("failing physical addresses: " + " ".join(r.addresses[:16]))
        details.append(f"cycles: {text_.cycles(r) or '?'}")
        if r.tested_mb is not None:
            details.append(f"memory: {r.tested_mb} of {r.total_mb if r.total_mb is not None else '?'} MB")
        if r.log:
            details.append(f"log: {r.log}")
        text = clean("\n".join(details))
        if r.verdict == "FAIL":
            ET.SubElement(case, "failure", message=clean(r.analysis or r.reason), type="FAIL").text = text
        elif r.verdict == "INCOMPLETE":
            ET.SubElement(case, "error", message=clean(r.reason), type="INCOMPLETE").text = text
        else:
            ET.SubElement(case, "system-out").text = text
    ET.indent(suites)
    buf = io.BytesIO()
    ET.ElementTree(suites).write(buf, encoding="UTF-8", xml_declaration=True)
    files.write_atomic(path, buf.getvalue())
