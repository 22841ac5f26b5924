// list.h - doubly linked list of text pointers with a built-in cursor
//
// Keeps an ordered, growable set of lines: multi-line form fields, page
// variable lists, the Warden friend and hostile lists, the lines of a
// network conversation. The list holds pointers it does not own; only
// list_clear_dealloc frees them (with std::free, so such data must come
// from malloc, strdup or list_add_copy).
//
// Usual iteration:
//
//     list_start(&l);
//     while (char* s = list_get(&l)) { ... list_remove(&l) removes s ... }
//
// The cursor names the node list_get returns next. A null cursor counts as
// "before the first item" for forward moves and "after the last item" for
// backward moves.
//
// State:    none of its own; every List is owned by its caller.
// Limits:   count is an int: at most INT_MAX items.
// Failures: every operation except list_init requires an initialised list
//           (magic kListMagic); any other list makes the program print
//           "Error Using Link List before Init" with the system error text to
//           standard error and exit with status 1. A failed allocation
//           reports "Error - add item to list failed\n" through the error
//           callback and leaves the list unchanged. A null List pointer is
//           refused (0, -1 or null) rather than dereferenced.
#pragma once

#include <string_view>

#include "lib/strutil.h"

namespace ondral {

inline constexpr int kListMagic = 32000;

// ListErrFn - receives the list's error messages ("LIST: ...").
using ListErrFn = void (*)(const char* text);

struct ListNode {
  ListNode* prev = nullptr;
  char* data = nullptr;
  ListNode* next = nullptr;
};

// List - header of one list. A List that has not been through list_init has
// magic 0 and is refused by every other operation.
struct List {
  int magic = 0;
  int count = 0;
  ListErrFn err = nullptr;
  ListNode* first = nullptr;
  ListNode* cursor = nullptr;
  ListNode* last = nullptr;
};

// list_init - makes l an empty list (any nodes it had are forgotten, not
// freed). 1, or 0 for a null list.
int list_init(List* l, ListErrFn err);

// list_add - appends data. 1; 0 for a null list, null data, or no memory.
int list_add(List* l, char* data);

// list_add_copy - appends a malloc'd copy of s (freed by list_clear_dealloc
// or by the caller). 1, or 0 as list_add.
int list_add_copy(List* l, std::string_view s);

// list_start - cursor to the first item. 1.
int list_start(List* l);

// list_get - data at the cursor, and the cursor moves to the next node;
// null when the cursor is null.
[[nodiscard]] char* list_get(List* l);

// list_get_back - data at the cursor, and the cursor moves to the previous
// node; null when the cursor is null.
[[nodiscard]] char* list_get_back(List* l);

// list_is_last / list_is_first - 1 when data is (pointer-equal to) the last /
// first item's data; 0 for an empty list.
[[nodiscard]] int list_is_last(List* l, const char* data);
[[nodiscard]] int list_is_first(List* l, const char* data);

// list_remove - removes the item before the cursor (the one the last
// list_get returned); with the cursor null or at the first node, removes the
// last item. The cursor moves to the node after the removed one. Returns the
// removed data (not freed), or null when the list is empty.
char* list_remove(List* l);

// list_remove_num - removes item n (from 0; the last item when n is past the
// end). Returns its data (not freed), or null when the list is empty. A
// cursor on the removed node moves to the node after it.
char* list_remove_num(List* l, int n);

// list_clear_dealloc - removes every item and std::free()s its data. 1.
int list_clear_dealloc(List* l);

// list_clear - removes every item without freeing the data. 1.
int list_clear(List* l);

// list_num - the number of items (0 for a null list).
[[nodiscard]] int list_num(List* l);

// list_emsg - when an error callback is set, passes it "LIST: " followed by
// the formatted text. 1.
int list_emsg(List* l, const char* fmt, ...) ONDRAL_PRINTF(2, 3);

// list_forward / list_back - cursor to the next node (from null: the first)
// or the previous node (from null: the last). 1, or -1 when the new cursor
// is null.
int list_forward(List* l);
int list_back(List* l);

// list_forward_num / list_back_num - n single moves; -1 as soon as one
// fails, else 1.
int list_forward_num(List* l, int n);
int list_back_num(List* l, int n);

// list_get_num - data of item n (from 0), or null. The cursor is unchanged.
[[nodiscard]] char* list_get_num(List* l, int n);

// list_last - cursor = null (after the last item for backward moves). 1.
int list_last(List* l);

// list_list - appends every item of src to dst (the data pointers are
// shared, not copied). dst's count, or 0 when an append failed.
int list_list(List* dst, List* src);

// list_add_current - inserts data before the cursor's node (the cursor is
// unchanged), or appends when the cursor is null. 1, or 0 as list_add.
int list_add_current(List* l, char* data);

}  // namespace ondral
