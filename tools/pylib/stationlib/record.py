"""One run as the station stores it: the record the runner and the import
make and the store writes. Its fields are the store's columns: the runs
table's in the table's order (RUN_COLUMNS), the phone's (PHONE_COLUMNS),
and the rows of the run's failures and address lines; the store's schema
of the runs table is written from the same fields, and a field added in a
later schema version says so (`since`), which the store's migration reads."""
import dataclasses
import hashlib


def _column(sql, table="runs", default=None, factory=None, since=1):
    meta = {"sql": sql, "table": table, "since": since}
    if factory:
        return dataclasses.field(default_factory=factory, metadata=meta)
    if "NOT NULL" in sql and "DEFAULT" not in sql:
        return dataclasses.field(metadata=meta)  # to be given
    return dataclasses.field(default=default, metadata=meta)


@dataclasses.dataclass(kw_only=True)
class RunRecord:
    # The phone: who the station talked to (adb's serial), or for an imported
    # log the --serial given or the log's serial (docs/station.md, identity).
    serial: str = _column("TEXT NOT NULL REFERENCES phones (serial)")
    station: str = _column("TEXT NOT NULL")
    session: str = _column("TEXT")
    fingerprint: str = _column("TEXT NOT NULL UNIQUE")
    log_path: str = _column("TEXT")
    first_line: int = _column("BIGINT")
    last_line: int = _column("BIGINT")
    started: str = _column("TEXT")
    ended: str = _column("TEXT")
    duration_s: float = _column("DOUBLE PRECISION")
    requested_cycles: int = _column("BIGINT")
    done_cycles: int = _column("BIGINT")
    tested_mb: int = _column("BIGINT")
    total_mb: int = _column("BIGINT")
    verdict: str = _column("TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'INCOMPLETE'))")
    reason: str = _column("TEXT NOT NULL")
    analysis: str = _column("TEXT")
    exit_status: int = _column("BIGINT")
    peak_temp_c: int = _column("BIGINT")
    tester_build: str = _column("TEXT")
    failure_rows_dropped: int = _column("BIGINT NOT NULL DEFAULT 0", default=0)
    # When the station received the run (UTC): the order of a phone's runs.
    stored: str = _column("TEXT NOT NULL")
    # The serial number the log states (its settings dump's ro.boot.serialno).
    log_serial: str = _column("TEXT", since=2)
    # A timed run's (time:MINUTES): the time asked, and the time the tester
    # ran by its result line, in seconds; NULL for a cycle count.
    budget_s: int = _column("BIGINT", since=3)
    time_run_s: int = _column("BIGINT", since=3)
    # The phone's, kept in the phones table by its serial.
    model: str = _column("TEXT", table="phones")
    ram_mb: int = _column("BIGINT", table="phones")
    # Rows of their own tables: [(test, kind, phys, virt, bit, reports)], [(line, source)].
    failures: list = _column("", table="failures", factory=list)
    address_lines: list = _column("", table="address_lines", factory=list)


RUN_COLUMNS = tuple(f.name for f in dataclasses.fields(RunRecord) if f.metadata["table"] == "runs")
PHONE_COLUMNS = tuple(f.name for f in dataclasses.fields(RunRecord) if f.metadata["table"] == "phones")


def fingerprint(phone, run_hash):
    """The stored fingerprint of one phone's run: its identity and the hash
    of the run's lines (ramlog.runscan), so that byte-identical runs of two
    phones never collide and one phone's log stored again adds nothing."""
    return hashlib.sha256(f"{phone}\n{run_hash}".encode()).hexdigest()


def added_in(version):
    """[(column, sql)] of the runs table's columns that schema VERSION added."""
    return [(f.name, f.metadata["sql"]) for f in dataclasses.fields(RunRecord)
            if f.metadata["table"] == "runs" and f.metadata["since"] == version]


def runs_table(id_sql):
    """The runs table's columns as its CREATE TABLE lists them, the id first."""
    return ",\n".join([f"  id {id_sql}"] + [f"  {f.name} {f.metadata['sql']}" for f in dataclasses.fields(RunRecord)
                                            if f.metadata["table"] == "runs"])
