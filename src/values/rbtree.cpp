#include "values/rbtree.h"

#include <bit>
#include <cstring>

namespace {
// The two sides of a node; the routines below are written once for either
// side and its mirror image.
enum side { PREV, NEXT };

constexpr side opposite(side s) { return s == PREV ? NEXT : PREV; }

rb_node *&link(rb_node *node, side s) { return s == PREV ? node->prev : node->next; }

constexpr uint16_t thread_flag(side s) { return s == PREV ? RB_THREAD_PREV : RB_THREAD_NEXT; }

bool is_thread(const rb_node *node, side s) { return node->flags & thread_flag(s); }

bool is_red(const rb_node *node) { return node->flags & RB_RED; }

void set_red(rb_node *node) { node->flags |= RB_RED; }

void set_black(rb_node *node) { node->flags &= ~RB_RED; }

// A thread counts as a black empty leaf.
bool has_red_child(rb_node *node, side s) { return !is_thread(node, s) && is_red(link(node, s)); }

bool is_child(rb_node *parent, const rb_node *node) {
    return (parent->prev == node && !is_thread(parent, PREV)) ||
           (parent->next == node && !is_thread(parent, NEXT));
}

// The side of the parent whose link is the given value. A child and a thread
// of the same node never have the same value, since a thread leads outside
// the node's subtree.
side side_of(const rb_node *parent, const rb_node *link_value) {
    return parent->prev == link_value ? PREV : NEXT;
}

// Stores a node that took the place of another below the parent, or, with
// no parent, makes it the root.
void replace_child(rb_node **root, rb_node *parent, rb_node *old_child, rb_node *new_child) {
    if (parent)
        link(parent, side_of(parent, old_child)) = new_child;
    else
        *root = new_child;
}

// The neighbour on side s of a node that has a child on that side.
rb_node *link_neighbour(rb_node *node, side s) {
    side o = opposite(s);
    node = link(node, s);
    while (!is_thread(node, o)) node = link(node, o);
    return node;
}

// Brings the child on side s up over the node and returns it.
rb_node *rotate_up(rb_node *node, side s) {
    side o = opposite(s);
    rb_node *child = link(node, s);
    if (is_thread(child, o)) {
        // The child's link back to the node becomes a child link, and the
        // node's link to the child, now its neighbour, becomes a thread.
        child->flags &= ~thread_flag(o);
        node->flags |= thread_flag(s);
    } else {
        link(node, s) = link(child, o);
        link(child, o) = node;
    }
    return child;
}

rb_node *attach(rb_node **root, rbstack *stack, rb_node *node, side s) {
    rb_node *parent = rbstack_top(stack);
    node->flags = (node->flags & ~RB_FLAG_MASK) | RB_RED | RB_THREAD_PREV | RB_THREAD_NEXT;
    link(node, s) = link(parent, s);
    link(node, opposite(s)) = parent;
    parent->flags &= ~thread_flag(s);
    link(parent, s) = node;
    return *root = rb_fix_after_insert(stack, node);
}

// The root as the stack's first entry, freeing the slices above the bottom
// one.
rb_node *consume_to_root(rbstack *stack) {
    rbstack_free(stack);
    return stack->slice->entries[0];
}

// The hole's parent and the nodes above it, as rb_fix_after_unlink walks
// them: popped off the stack, or, when the stack must keep its top, read
// through a second position in it.
struct ancestors {
    rbstack *stack;
    rbstack position; // the parent of the node being worked at
    bool keep;

    rbstack *cursor() { return keep ? &position : stack; }
    bool empty() { return !cursor()->index; }
    rb_node *parent() { return rbstack_top(cursor()); }

    rb_node *take() {
        if (!keep) return rbstack_pop_node(stack);
        rb_node *node = rbstack_top(&position);
        rbstack_step_down(&position);
        return node;
    }

    // A node that came up above the current one joins the path as its parent.
    void insert(rb_node *node) {
        if (keep)
            rbstack_insert_above(stack, &position, node);
        else
            rbstack_push_node(stack, node);
    }
};

// With keep set, makes the stack lead to the given node, the one holding the
// element after a removed one (null: there is none). It is either the leaf
// that took the removed node's place below the top (or as the root, when
// the stack is empty), or a node on the path.
void lead_to(rbstack *stack, rb_node *node) {
    if (!node) {
        rbstack_free(stack);
        return;
    }
    rb_node *top = rbstack_top(stack);
    if (!top || is_child(top, node))
        rbstack_push_node(stack, node);
    else
        while (rbstack_top(stack) != node && rbstack_pop_node(stack)) continue;
}

// Takes the node on top of the stack out of the tree or, when copying,
// keeps a node with two children in place holding its successor's data.
// Returns the node taken out.
rb_node *unlink_top(rb_node **root, rbstack *stack, int keep, bool copying, size_t node_size) {
    rb_node *x = rbstack_pop_node(stack);
    rb_node *parent = rbstack_top(stack);
    rb_node *taken, *hole, *following;
    bool removed_black;

    if (is_thread(x, PREV) || is_thread(x, NEXT)) {
        taken = x;
        removed_black = !is_red(x);
        following = x->next;
        if (is_thread(x, PREV) && is_thread(x, NEXT)) {
            if (parent) {
                // The parent's link becomes a thread to x's neighbour on that side.
                side s = side_of(parent, x);
                hole = link(parent, s) = link(x, s);
                parent->flags |= thread_flag(s);
            } else {
                hole = *root = nullptr;
            }
        } else {
            // The only child is a leaf whose thread towards x skips it.
            side s = is_thread(x, PREV) ? NEXT : PREV;
            side o = opposite(s);
            hole = link(x, s);
            link(hole, o) = link(x, o);
            replace_child(root, parent, x, hole);
        }
    } else {
        rbstack_push_node(stack, x);
        rbstack x_position = *stack;
        rb_node *s = x->next;
        while (!is_thread(s, PREV)) {
            rbstack_push_node(stack, s);
            s = s->prev;
        }
        rb_node *s_parent = rbstack_top(stack);
        removed_black = !is_red(s);
        if (copying) {
            uint16_t tree_bits = x->flags & RB_FLAG_MASK;
            memcpy(&x->flags, &s->flags, node_size - offsetof(rb_node, flags));
            x->flags = (x->flags & ~RB_FLAG_MASK) | tree_bits;
            // s's place takes its next child, or the thread on that side.
            side place = s_parent == x ? NEXT : PREV;
            if (is_thread(s, NEXT)) {
                link(s_parent, place) = link(s, place);
                s_parent->flags |= thread_flag(place);
            } else {
                link(s_parent, place) = s->next;
                s->next->prev = s->prev; // x
            }
            hole = link(s_parent, place);
            taken = s;
            following = x;
        } else {
            x_position.slice->entries[x_position.index - 1] = s;
            replace_child(root, parent, x, s);
            rb_link_prev(x)->next = s;
            if (s_parent == x) {
                s->flags = (s->flags & ~(RB_RED | RB_THREAD_PREV)) |
                           (x->flags & (RB_RED | RB_THREAD_PREV));
                hole = s->next;
            } else {
                if (is_thread(s, NEXT)) {
                    s_parent->prev = s;
                    s_parent->flags |= RB_THREAD_PREV;
                } else {
                    s_parent->prev = s->next;
                }
                s->flags = (s->flags & ~RB_FLAG_MASK) | (x->flags & RB_FLAG_MASK);
                s->next = x->next;
                hole = s_parent->prev;
            }
            s->prev = x->prev;
            taken = x;
            following = s;
        }
    }

    if (removed_black) *root = rb_fix_after_unlink(stack, hole, keep);
    if (keep)
        lead_to(stack, following);
    else
        rbstack_free(stack);
    return taken;
}
} // namespace

extern "C" {

rb_node *rb_first(rb_node *root) {
    if (root)
        while (root->prev) root = root->prev;
    return root;
}

rb_node *rb_last(rb_node *root) {
    if (root)
        while (root->next) root = root->next;
    return root;
}

rb_node *rb_link_prev(rb_node *node) { return link_neighbour(node, PREV); }

rb_node *rb_link_next(rb_node *node) { return link_neighbour(node, NEXT); }

rb_node *rb_rotate_right(rb_node *node) { return rotate_up(node, PREV); }

rb_node *rb_rotate_left(rb_node *node) { return rotate_up(node, NEXT); }

void rb_make_single(rb_node *node) {
    node->flags = (node->flags & ~RB_FLAG_MASK) | RB_THREAD_PREV | RB_THREAD_NEXT;
    node->prev = node->next = nullptr;
}

rb_node *rb_attach_prev(rb_node **root, rbstack *stack, rb_node *node) {
    return attach(root, stack, node, PREV);
}

rb_node *rb_attach_next(rb_node **root, rbstack *stack, rb_node *node) {
    return attach(root, stack, node, NEXT);
}

rb_node *rb_fix_after_insert(rbstack *stack, rb_node *node) {
    rb_node *parent = rbstack_pop_node(stack);
    rb_node *grand = rbstack_pop_node(stack);
    rb_node *topmost = grand ? grand : parent;
    while (is_red(parent)) { // then grand exists: the root is black
        side s = side_of(grand, parent);
        side o = opposite(s);
        if (has_red_child(grand, o)) {
            set_black(parent);
            set_black(link(grand, o));
            if (!stack->index) break; // grand is the root and stays black
            set_red(grand);
            node = grand;
            parent = rbstack_pop_node(stack);
            grand = rbstack_pop_node(stack);
            topmost = grand ? grand : parent;
            continue;
        }
        if (side_of(parent, node) != s) link(grand, s) = rotate_up(parent, o);
        rb_node *up = rotate_up(grand, s);
        set_red(grand);
        set_black(up);
        replace_child(&topmost, rbstack_top(stack), grand, up);
        break;
    }
    if (stack->index) return consume_to_root(stack);
    return topmost;
}

rb_node *rb_unlink_copying(rb_node **root, rbstack *stack, int keep, size_t node_size) {
    return unlink_top(root, stack, keep, true, node_size);
}

void rb_unlink_relinking(rb_node **root, rbstack *stack, int keep) {
    unlink_top(root, stack, keep, false, 0);
}

rb_node *rb_fix_after_unlink(rbstack *stack, rb_node *hole, int keep) {
    if (!stack->index) {
        if (hole) set_black(hole);
        return hole;
    }
    ancestors path{stack, *stack, keep != 0};
    rb_node *r = path.take();
    rb_node *topmost = r;
    for (;;) {
        side s = side_of(r, hole);
        side o = opposite(s);
        if (!is_thread(r, s) && is_red(hole)) {
            set_black(hole);
            break;
        }
        // The sibling exists: its side is a black node higher than the hole.
        rb_node *sibling = link(r, o);
        if (is_red(sibling)) {
            set_black(sibling);
            set_red(r);
            replace_child(&topmost, path.parent(), r, rotate_up(r, o));
            path.insert(sibling);
            sibling = link(r, o);
        }
        if (!has_red_child(sibling, PREV) && !has_red_child(sibling, NEXT)) {
            set_red(sibling);
            hole = r;
            if (path.empty()) break; // r is the root
            r = topmost = path.take();
            continue;
        }
        if (!has_red_child(sibling, o)) {
            set_black(link(sibling, s));
            set_red(sibling);
            sibling = link(r, o) = rotate_up(sibling, s);
        }
        rotate_up(r, o);
        sibling->flags = (sibling->flags & ~RB_RED) | (r->flags & RB_RED);
        set_black(r);
        set_black(link(sibling, o));
        replace_child(&topmost, path.parent(), r, sibling);
        if (keep) path.insert(sibling);
        break;
    }
    if (keep) {
        rbstack bottom = *stack;
        rbstack_rewind(&bottom);
        return bottom.slice->entries[0];
    }
    if (stack->index) return consume_to_root(stack);
    return topmost;
}

void rb_path_to_node(rb_node *root, rb_node *node, rbstack *stack) {
    rb_node *step;
    side direction;
    if (node == root) {
        rbstack_push_node(stack, node);
        return;
    }
    // The neighbours of the node's subtree; one of them is the lowest
    // ancestor from which the path turns towards the node.
    rb_node *first = node, *last = node;
    while (!is_thread(first, PREV)) first = first->prev;
    while (!is_thread(last, NEXT)) last = last->next;
    rb_node *before = first->prev, *after = last->next;
    if (before && before->next == node && !is_thread(before, NEXT)) {
        if (after) {
            rb_path_to_node(root, after, stack);
            step = after->prev;
        } else {
            step = root;
        }
        direction = NEXT;
    } else if (before) {
        rb_path_to_node(root, before, stack);
        step = before->next;
        direction = PREV;
    } else {
        step = root;
        direction = PREV;
    }
    for (;; step = link(step, direction)) {
        rbstack_push_node(stack, step);
        if (step == node) break;
    }
}

rb_node *rb_nth_node(rb_node *root, size_t n) {
    rb_node *node = rb_first(root);
    while (n--) node = rb_next(node);
    return node;
}

rb_node *rb_from_sorted_list(rb_node *list, size_t count) {
    if (!count) return nullptr;
    if (count == 1) {
        rb_make_single(list);
        return list;
    }
    // The complete tree of count nodes: levels 1 to depth - 1 are full, the
    // lowest (level 0) holds the leftmost leaf positions. Walking the
    // positions 1, 2, ... of the perfect tree of depth levels in order,
    // position p is at level ctz(p), and the leaf at odd p is the
    // ((p + 1) / 2)th leaf.
    unsigned depth = std::bit_width(count);
    size_t leaves = count - ((size_t(1) << (depth - 1)) - 1);
    rb_node *latest[64] = {};   // per level: the last node placed there
    rb_node *awaiting[64] = {}; // per level: the node whose next child comes next there
    rb_node *previous = nullptr, *root = nullptr;
    size_t position = 1;
    for (size_t i = 0; i < count; i++) {
        rb_node *node = list;
        list = node->next;
        unsigned level = std::countr_zero(position);
        uint16_t flags = node->flags & ~RB_FLAG_MASK;
        if (level % 2 == 0) flags |= RB_RED; // level 0 red, then black and red by turns
        bool prev_child = level >= 2 || (level == 1 && position / 2 <= leaves);
        bool next_child = level >= 2 || (level == 1 && position / 2 + 1 <= leaves);
        if (prev_child) {
            node->prev = latest[level - 1];
        } else {
            node->prev = previous;
            flags |= RB_THREAD_PREV;
        }
        if (next_child) {
            awaiting[level - 1] = node;
        } else {
            node->next = i + 1 < count ? list : nullptr;
            flags |= RB_THREAD_NEXT;
        }
        node->flags = flags;
        if (awaiting[level]) {
            awaiting[level]->next = node;
            awaiting[level] = nullptr;
        }
        latest[level] = node;
        if (level == depth - 1) root = node;
        previous = node;
        position++;
        if (position % 2 && (position + 1) / 2 > leaves) position++; // an absent leaf
    }
    set_black(root);
    return root;
}

size_t rb_count_nodes(rb_node *root) {
    size_t count = 0;
    for (rb_node *node = rb_first(root); node; node = rb_next(node)) count++;
    return count;
}

rb_node *rb_to_list(rb_node *root) {
    rb_node *first = rb_first(root);
    for (rb_node *node = first; node;) {
        rb_node *following = rb_next(node);
        node->next = following;
        node = following;
    }
    return first;
}
}
