// list_test.cpp - the linked list and its cursor
#include "lib/list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ondral {
namespace {

// Strings owned by the test; the list only points at them.
class ListTest : public ::testing::Test {
 protected:
  // A null callback means allocation failures are not reported in these tests.
  void SetUp() override { ASSERT_EQ(list_init(&l, nullptr), 1); }
  // list_clear, not list_clear_dealloc, because the items are string literals that must not be
  // freed.
  void TearDown() override { list_clear(&l); }

  // add - appends the named items.
  void add(std::initializer_list<const char*> items) {
    // ASSERT inside a void helper ends only this helper on failure; the test goes on.
    for (const char* s : items) ASSERT_EQ(list_add(&l, const_cast<char*>(s)), 1);
  }
  // all - the items walked with list_start/list_get.
  std::vector<std::string> all() {
    std::vector<std::string> out;
    list_start(&l);
    while (char* s = list_get(&l)) out.emplace_back(s);
    return out;
  }
  // backwards - the items walked from the end with list_back/list_get_back.
  std::vector<std::string> backwards() {
    std::vector<std::string> out;
    // list_last makes the cursor null, and list_back from null lands on the last node.
    // list_get_back then returns each node and steps back until it passes the first one.
    list_last(&l);
    if (list_back(&l) < 0) return out;
    while (char* s = list_get_back(&l)) out.emplace_back(s);
    return out;
  }

  List l;
  const char* a = "a";
  const char* b = "b";
  const char* c = "c";
};

using Strings = std::vector<std::string>;

TEST_F(ListTest, ItemsComeBackInTheOrderAdded) {
  add({a, b, c});
  EXPECT_EQ(list_num(&l), 3);
  EXPECT_EQ(all(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(backwards(), (Strings{"c", "b", "a"}));
  // After the walk the cursor is null and list_get keeps answering null.
  EXPECT_EQ(list_get(&l), nullptr);
}

TEST_F(ListTest, RemoveInsideTheWalkRemovesTheItemJustReturned) {
  struct Case {
    const char* name;
    const char* drop;  // remove this item when list_get returns it
    Strings want;
  };
  const Case cases[] = {
      {"first", "a", {"b", "c"}},
      {"middle", "b", {"a", "c"}},
      {"last", "c", {"a", "b"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    list_clear(&l);
    add({a, b, c});
    Strings seen;
    list_start(&l);
    // In the "middle" case, list_get returns b with the cursor on c. list_remove takes
    // cursor->prev, which is b, and leaves the cursor on c, so c is still visited. In "last", the
    // cursor is null after c, so the last node, c, is removed.
    while (char* s = list_get(&l)) {
      seen.emplace_back(s);
      if (std::strcmp(s, cs.drop) == 0) {
        EXPECT_EQ(list_remove(&l), s);
      }
    }
    // The walk still visits every item exactly once.
    EXPECT_EQ(seen, (Strings{"a", "b", "c"}));
    EXPECT_EQ(all(), cs.want);
    EXPECT_EQ(backwards(), Strings(cs.want.rbegin(), cs.want.rend()));
    EXPECT_EQ(list_num(&l), 2);
  }
}

TEST_F(ListTest, RemoveAfterLastGetLeavesCursorNull) {
  add({a, b, c});
  list_start(&l);
  // Two forward moves from a leave the cursor on c.
  ASSERT_EQ(list_forward_num(&l, 2), 1);
  EXPECT_STREQ(list_get(&l), "c");
  EXPECT_STREQ(list_remove(&l), "c");
  EXPECT_EQ(l.cursor, nullptr);
  EXPECT_TRUE(list_is_last(&l, b));
}

TEST_F(ListTest, RemoveWithCursorAtStartOrNullTakesTheLastItem) {
  add({a, b, c});
  list_start(&l);
  // list_start leaves the cursor on the first node, which selects the last item. The cursor then
  // becomes c's next, null, so the next two removals also take the last item.
  EXPECT_STREQ(list_remove(&l), "c");
  list_last(&l);
  EXPECT_STREQ(list_remove(&l), "b");
  EXPECT_STREQ(list_remove(&l), "a");
  EXPECT_EQ(list_remove(&l), nullptr);  // empty
  EXPECT_EQ(list_num(&l), 0);
}

TEST_F(ListTest, FirstAndLastAreTestedByPointer) {
  EXPECT_EQ(list_is_last(&l, a), 0);
  EXPECT_EQ(list_is_first(&l, a), 0);
  add({a, b});
  char same_text[] = "b";
  EXPECT_EQ(list_is_last(&l, b), 1);
  EXPECT_EQ(list_is_last(&l, same_text), 0);  // equal text, other pointer
  EXPECT_EQ(list_is_first(&l, a), 1);
  EXPECT_EQ(list_is_first(&l, b), 0);
}

TEST_F(ListTest, CursorMoves) {
  add({a, b, c});
  list_last(&l);
  EXPECT_EQ(list_forward(&l), 1);  // from null: the first
  EXPECT_STREQ(l.cursor->data, "a");
  EXPECT_EQ(list_forward_num(&l, 2), 1);
  EXPECT_STREQ(l.cursor->data, "c");
  EXPECT_EQ(list_forward(&l), -1);  // past the end: null
  EXPECT_EQ(list_back(&l), 1);      // from null: the last
  EXPECT_STREQ(l.cursor->data, "c");
  // From c the moves reach b, then a, then null, so the third of five moves fails and the cursor
  // stays null.
  EXPECT_EQ(list_back_num(&l, 5), -1);
  EXPECT_EQ(l.cursor, nullptr);
  list_clear(&l);
  EXPECT_EQ(list_forward(&l), -1);
  EXPECT_EQ(list_back(&l), -1);
}

TEST_F(ListTest, NumberedAccess) {
  add({a, b, c});
  EXPECT_STREQ(list_get_num(&l, 0), "a");
  EXPECT_STREQ(list_get_num(&l, 2), "c");
  EXPECT_EQ(list_get_num(&l, 3), nullptr);
  EXPECT_EQ(list_get_num(&l, -1), nullptr);
  EXPECT_STREQ(list_remove_num(&l, 1), "b");
  // Once b is gone only a and c remain; index 9 finds no node, so the last item, c, is removed.
  EXPECT_STREQ(list_remove_num(&l, 9), "c");  // past the end: the last
  EXPECT_EQ(all(), (Strings{"a"}));
  EXPECT_STREQ(list_remove_num(&l, 0), "a");
  EXPECT_EQ(list_remove_num(&l, 0), nullptr);
}

TEST_F(ListTest, RemoveNumMovesACursorOffTheRemovedNode) {
  add({a, b, c});
  list_start(&l);
  list_forward(&l);  // cursor on b
  // The cursor sat on the removed node, so unlinking moves it to c.
  EXPECT_STREQ(list_remove_num(&l, 1), "b");
  EXPECT_STREQ(list_get(&l), "c");
}

TEST_F(ListTest, AddCurrentInsertsBeforeTheCursor) {
  add({a, c});
  list_start(&l);
  list_forward(&l);  // cursor on c
  ASSERT_EQ(list_add_current(&l, const_cast<char*>(b)), 1);
  EXPECT_STREQ(l.cursor->data, "c");  // unchanged
  EXPECT_EQ(all(), (Strings{"a", "b", "c"}));
  list_start(&l);
  const char* z = "z";
  // With the cursor on the first node a, z goes before it and becomes the first item.
  ASSERT_EQ(list_add_current(&l, const_cast<char*>(z)), 1);  // before the first
  list_last(&l);
  const char* e = "e";
  ASSERT_EQ(list_add_current(&l, const_cast<char*>(e)), 1);  // cursor null: append
  EXPECT_EQ(all(), (Strings{"z", "a", "b", "c", "e"}));
  EXPECT_EQ(backwards(), (Strings{"e", "c", "b", "a", "z"}));
}

TEST_F(ListTest, ListAppendsAnotherListAndItself) {
  add({a, b});
  List other;
  list_init(&other, nullptr);
  list_add(&other, const_cast<char*>(c));
  EXPECT_EQ(list_list(&other, &l), 3);
  list_start(&other);
  Strings got;
  while (char* s = list_get(&other)) got.emplace_back(s);
  EXPECT_EQ(got, (Strings{"c", "a", "b"}));
  // Only the two items counted before the walk are added again, which gives four.
  EXPECT_EQ(list_list(&l, &l), 4);  // appending to itself ends
  EXPECT_EQ(all(), (Strings{"a", "b", "a", "b"}));
  list_clear(&other);
}

TEST_F(ListTest, NullArgumentsAreRefused) {
  EXPECT_EQ(list_init(nullptr, nullptr), 0);
  EXPECT_EQ(list_add(nullptr, const_cast<char*>(a)), 0);
  EXPECT_EQ(list_add(&l, nullptr), 0);
  EXPECT_EQ(list_num(nullptr), 0);
  EXPECT_EQ(list_get(nullptr), nullptr);
  EXPECT_EQ(list_num(&l), 0);
}

TEST_F(ListTest, ClearDeallocLeavesAUsableEmptyList) {
  ASSERT_EQ(list_add_copy(&l, "one"), 1);
  // Four bytes including an embedded NUL, so the copy's length cannot come from strlen.
  ASSERT_EQ(list_add_copy(&l, std::string_view("tw\0o", 4)), 1);
  // strdup allocates with malloc, so list_clear_dealloc may std::free it.
  ASSERT_EQ(list_add(&l, strdup("three")), 1);
  EXPECT_EQ(list_clear_dealloc(&l), 1);  // ASan reports a leak or double free
  EXPECT_EQ(list_num(&l), 0);
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(l.cursor, nullptr);
  add({a});
  EXPECT_EQ(all(), (Strings{"a"}));
}

// ListErrFn is a plain function pointer with no captures, so the messages are collected in a
// global.
std::vector<std::string> g_errors;
void collect(const char* text) { g_errors.emplace_back(text); }

TEST_F(ListTest, ErrorMessagesGoThroughTheCallback) {
  g_errors.clear();
  EXPECT_EQ(list_emsg(&l, "x %d", 1), 1);  // no callback: nothing
  // Reinitialising the empty fixture list only swaps in the callback; there are no nodes to lose.
  list_init(&l, collect);
  EXPECT_EQ(list_emsg(&l, "Error - add item to list failed\n"), 1);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "LIST: Error - add item to list failed\n");
}

TEST(ListDeathTest, UseBeforeInitStopsTheProgram) {
  struct Case {
    const char* name;
    void (*use)(List*);
  };
  const Case cases[] = {
      {"add", [](List* x) { (void)list_add(x, const_cast<char*>("a")); }},
      {"get", [](List* x) { (void)list_get(x); }},
      {"num", [](List* x) { (void)list_num(x); }},
      {"remove", [](List* x) { (void)list_remove(x); }},
      {"clear", [](List* x) { (void)list_clear(x); }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A default-built List has magic 0, so every listed operation should print the message to
    // stderr and exit with status 1. EXPECT_EXIT checks both.
    List never_initialised;
    EXPECT_EXIT(cs.use(&never_initialised), ::testing::ExitedWithCode(1), "Error Using Link List before Init");
  }
}

}  // namespace
}  // namespace ondral
