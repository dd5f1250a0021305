// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would.
