// list.cpp - doubly linked list of text pointers with a built-in cursor
#include "lib/list.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ondral {
namespace {

// list_check - stops the program when l was never initialised.
void list_check(const List* l) {
  // The magic value is the only sign of list_init; a List built with its default members has magic
  // 0 and fails here.
  if (l->magic == kListMagic) return;
  (void)std::fprintf(stderr, "Error Using Link List before Init\n%s\n", std::strerror(errno));
  (void)std::fflush(stderr);
  std::exit(1);
}

// list_unlink - takes node n out of l and frees the node (not its data).
char* list_unlink(List* l, ListNode* n) {
  // A node with no prev is the first node, so the list's first pointer takes its place; likewise
  // the last pointer when it has no next.
  if (n->prev)
    n->prev->next = n->next;
  else
    l->first = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    l->last = n->prev;
  // A cursor on the removed node moves to the next one, so list_remove_num cannot leave the cursor
  // dangling.
  if (l->cursor == n) l->cursor = n->next;
  char* data = n->data;
  delete n;
  --l->count;
  return data;
}

// Walks from the front, so item n costs n steps. An n past the end gives null, which
// list_remove_num turns into the last node.
ListNode* list_node_at(const List* l, int n) {
  if (n < 0) return nullptr;
  ListNode* p = l->first;
  for (int i = 0; p && i < n; ++i) p = p->next;
  return p;
}

// list_insert_before - links a new node with data before `at` (append when
// at is null).
int list_insert_before(List* l, ListNode* at, char* data) {
  // Nothing is linked until the node exists, so a failed allocation leaves the list as it was and
  // returns 0.
  auto* n = new (std::nothrow) ListNode;
  if (n == nullptr) {
    list_emsg(l, "Error - add item to list failed\n");
    return 0;
  }
  n->data = data;
  if (at == nullptr) {
    // An appended node's next stays at its default null.
    n->prev = l->last;
    if (l->last)
      l->last->next = n;
    else
      l->first = n;
    l->last = n;
  } else {
    // Inserting before `at` never moves the cursor, so a cursor on `at` still returns `at` next.
    n->prev = at->prev;
    n->next = at;
    if (at->prev)
      at->prev->next = n;
    else
      l->first = n;
    at->prev = n;
  }
  ++l->count;
  return 1;
}

int list_clear_nodes(List* l, bool dealloc) {
  ListNode* p = l->first;
  while (p) {
    ListNode* next = p->next;
    // Data is released with std::free and nodes with delete, matching how each was allocated.
    if (dealloc) std::free(p->data);
    delete p;
    p = next;
  }
  l->first = l->cursor = l->last = nullptr;
  l->count = 0;
  return 1;
}

}  // namespace

int list_init(List* l, ListErrFn err) {
  if (l == nullptr) return 0;
  l->magic = kListMagic;
  l->count = 0;
  l->err = err;
  l->first = l->cursor = l->last = nullptr;
  return 1;
}

int list_add(List* l, char* data) {
  if (l == nullptr || data == nullptr) return 0;
  list_check(l);
  return list_insert_before(l, nullptr, data);
}

int list_add_copy(List* l, std::string_view s) {
  if (l == nullptr) return 0;
  list_check(l);
  // One byte more for a terminating NUL, so the copy can be used as a C string. Text with an
  // embedded NUL is copied whole, though C-string readers stop at the NUL.
  auto* copy = static_cast<char*>(std::malloc(s.size() + 1));
  if (copy == nullptr) {
    list_emsg(l, "Error - add item to list failed\n");
    return 0;
  }
  if (!s.empty()) std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  // When the append fails, the copy is freed here, because the list never took it.
  if (list_add(l, copy) == 1) return 1;
  std::free(copy);
  return 0;
}

int list_start(List* l) {
  if (l == nullptr) return 0;
  list_check(l);
  l->cursor = l->first;
  return 1;
}

char* list_get(List* l) {
  if (l == nullptr) return nullptr;
  list_check(l);
  if (l->cursor == nullptr) return nullptr;
  char* data = l->cursor->data;
  l->cursor = l->cursor->next;
  return data;
}

char* list_get_back(List* l) {
  if (l == nullptr) return nullptr;
  list_check(l);
  if (l->cursor == nullptr) return nullptr;
  char* data = l->cursor->data;
  l->cursor = l->cursor->prev;
  return data;
}

int list_is_last(List* l, const char* data) {
  if (l == nullptr) return 0;
  list_check(l);
  return l->last != nullptr && l->last->data == data ? 1 : 0;
}

int list_is_first(List* l, const char* data) {
  if (l == nullptr) return 0;
  list_check(l);
  return l->first != nullptr && l->first->data == data ? 1 : 0;
}

char* list_remove(List* l) {
  if (l == nullptr) return nullptr;
  list_check(l);
  if (l->count == 0 || l->last == nullptr) return nullptr;
  // list_get leaves the cursor one past what it returned, so the returned node is cursor->prev.
  // With a, b, c: after a is returned the cursor is on b and a is removed. With the cursor null
  // (all read) or on the first node (nothing read), the last node is taken.
  ListNode* victim = (l->cursor == nullptr || l->cursor == l->first) ? l->last : l->cursor->prev;
  // The cursor moves to the node after the removed one.
  l->cursor = victim->next;
  return list_unlink(l, victim);
}

char* list_remove_num(List* l, int n) {
  if (l == nullptr) return nullptr;
  list_check(l);
  if (l->last == nullptr) return nullptr;
  ListNode* victim = list_node_at(l, n);
  // An n that is out of range, including a negative one, removes the last item rather than
  // failing.
  if (victim == nullptr) victim = l->last;
  return list_unlink(l, victim);
}

int list_clear_dealloc(List* l) {
  if (l == nullptr) return 0;
  list_check(l);
  return list_clear_nodes(l, true);
}

int list_clear(List* l) {
  if (l == nullptr) return 0;
  list_check(l);
  return list_clear_nodes(l, false);
}

int list_num(List* l) {
  if (l == nullptr) return 0;
  list_check(l);
  return l->count;
}

int list_emsg(List* l, const char* fmt, ...) {
  if (l == nullptr || l->err == nullptr) return 1;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  std::string line = strprintf("LIST: %s", text.c_str());
  l->err(line.c_str());
  return 1;
}

int list_forward(List* l) {
  if (l == nullptr) return -1;
  list_check(l);
  // From null, a forward move starts at the first node and a backward move starts at the last, so
  // the cursor can go round the list.
  l->cursor = l->cursor ? l->cursor->next : l->first;
  return l->cursor ? 1 : -1;
}

int list_back(List* l) {
  if (l == nullptr) return -1;
  list_check(l);
  l->cursor = l->cursor ? l->cursor->prev : l->last;
  return l->cursor ? 1 : -1;
}

int list_forward_num(List* l, int n) {
  for (int i = 0; i < n; ++i)
    if (list_forward(l) < 0) return -1;
  return 1;
}

int list_back_num(List* l, int n) {
  for (int i = 0; i < n; ++i)
    if (list_back(l) < 0) return -1;
  return 1;
}

char* list_get_num(List* l, int n) {
  if (l == nullptr) return nullptr;
  list_check(l);
  ListNode* p = list_node_at(l, n);
  return p ? p->data : nullptr;
}

int list_last(List* l) {
  if (l == nullptr) return 0;
  list_check(l);
  l->cursor = nullptr;
  return 1;
}

int list_list(List* dst, List* src) {
  if (dst == nullptr || src == nullptr) return 0;
  list_check(dst);
  list_check(src);
  // Walk a fixed number of nodes so that appending a list to itself ends.
  int n = src->count;
  ListNode* p = src->first;
  for (int i = 0; i < n && p; ++i, p = p->next)
    if (list_add(dst, p->data) != 1) return 0;
  return dst->count;
}

int list_add_current(List* l, char* data) {
  if (l == nullptr || data == nullptr) return 0;
  list_check(l);
  return list_insert_before(l, l->cursor, data);
}

}  // namespace ondral
