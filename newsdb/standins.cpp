// stand-in: services of units not built yet that the news database calls.
// Each answers as an idle, empty system would.

#include "newsdb/item_access.h"

// stand-in: article access keeps only the size of the last article.
namespace {
int last_item_size = 0;
}  // namespace
int item_size() { return last_item_size; }
void item_size_set(int size) { last_item_size = size; }
