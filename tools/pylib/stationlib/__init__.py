"""ramcheck-station: runs ramcheck_mode on many phones at once, keeps every
result in a store, and writes what people look at (a table, JUnit XML, a
static HTML page). See docs/station.md."""
