// stand-in: services of units not built yet that the spool store calls. Each
// answers as an idle, empty system would.
