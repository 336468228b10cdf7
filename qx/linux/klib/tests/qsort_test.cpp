// The sort's order, ties included: member order and merged listings depend on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qx/qx_qsort.h"

namespace {

struct Item {
    int key;
    char tag;
};

int by_key(const void* a, const void* b)
{
    return static_cast<const Item*>(a)->key - static_cast<const Item*>(b)->key;
}

// Claims every later element is smaller: shows which argument is which.
int later_always_smaller(const void*, const void*)
{
    return -1;
}

std::string sorted_tags(std::vector<Item> items, qx_qsort_compare compare)
{
    qx_qsort(items.data(), items.size(), sizeof(Item), compare);
    std::string out;
    for (const Item& i : items)
        out += std::to_string(i.key) + i.tag + ' ';
    return out;
}

struct TieCase {
    std::vector<Item> input;
    qx_qsort_compare compare;
    std::string expected;
};

TEST(QsortTest, OrderOnTiesFollowsTheSelectionSwaps)
{
    const std::vector<TieCase> cases = {
        {{}, by_key, ""},
        {{{1, 'a'}}, by_key, "1a "},
        // The earliest smallest is chosen; the swap moves 2a behind 2b.
        {{{2, 'a'}, {1, 'a'}, {2, 'b'}, {1, 'b'}}, by_key, "1a 1b 2b 2a "},
        {{{3, 'a'}, {1, 'a'}, {1, 'b'}, {1, 'c'}}, by_key, "1a 1b 1c 3a "},
        {{{2, 'a'}, {2, 'b'}, {1, 'a'}}, by_key, "1a 2b 2a "},
        {{{1, 'a'}, {1, 'b'}, {1, 'c'}}, by_key, "1a 1b 1c "},
        // The later element is the first argument: a compare that always
        // answers "smaller" picks the last remaining element each pass.
        {{{0, 'a'}, {0, 'b'}, {0, 'c'}}, later_always_smaller, "0c 0a 0b "},
    };
    for (const TieCase& c : cases)
        EXPECT_EQ(sorted_tags(c.input, c.compare), c.expected);
}

struct Wide {
    unsigned key;
    unsigned char payload[150]; // wider than the swap's stack piece
};

int by_wide_key(const void* a, const void* b)
{
    const unsigned x = static_cast<const Wide*>(a)->key;
    const unsigned y = static_cast<const Wide*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(QsortTest, WideElementsAreSortedAndKeptWhole)
{
    std::mt19937 random(7);
    std::vector<Wide> items(40);
    for (Wide& w : items) {
        w.key = random() % 10;
        std::fill(std::begin(w.payload), std::end(w.payload), static_cast<unsigned char>(w.key * 7 + 1));
    }
    qx_qsort(items.data(), items.size(), sizeof(Wide), by_wide_key);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(items[i - 1].key, items[i].key);
        }
        for (unsigned char byte : items[i].payload)
            ASSERT_EQ(byte, static_cast<unsigned char>(items[i].key * 7 + 1));
    }
}

} // namespace
