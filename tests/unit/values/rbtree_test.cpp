#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <random>
#include <vector>

#include "values/rbtree.h"

namespace {
// A node of the tests: the tree head, then the payload. The owner's bits of
// the flags word hold the serial's low 13 bits, so that they can be checked
// to travel with the data.
struct test_node {
    rb_node link;
    int value;  // the order
    int serial; // the identity of the element
};

constexpr uint16_t OWNER_BITS = 0x1fff;

test_node *as_test(rb_node *node) { return reinterpret_cast<test_node *>(node); }

struct element {
    int value, serial;
    bool operator==(const element &) const = default;
};

element element_of(rb_node *node) { return {as_test(node)->value, as_test(node)->serial}; }

bool thread_prev(const rb_node *n) { return n->flags & RB_THREAD_PREV; }
bool thread_next(const rb_node *n) { return n->flags & RB_THREAD_NEXT; }
bool red(const rb_node *n) { return n->flags & RB_RED; }

// Black height of a subtree (threads count 0), checking on the way that no
// red node has a red child and collecting the nodes in order.
int check_subtree(rb_node *node, std::vector<rb_node *> &in_order, size_t depth,
                  size_t &max_depth) {
    max_depth = std::max(max_depth, depth);
    int prev_height = 0, next_height = 0;
    if (!thread_prev(node)) {
        EXPECT_FALSE(red(node) && red(node->prev)) << "red node with a red prev child";
        prev_height = check_subtree(node->prev, in_order, depth + 1, max_depth);
    }
    in_order.push_back(node);
    if (!thread_next(node)) {
        EXPECT_FALSE(red(node) && red(node->next)) << "red node with a red next child";
        next_height = check_subtree(node->next, in_order, depth + 1, max_depth);
    }
    EXPECT_EQ(prev_height, next_height) << "black heights differ below " << as_test(node)->serial;
    return prev_height + !red(node);
}

// Checks every invariant of the tree: a black root, no red-red, equal black
// heights, threads to the in-order neighbours (null at the ends), walks both
// ways, and owner bits that match the element. Returns the nodes in order;
// max_depth receives the number of nodes on the longest path.
std::vector<rb_node *> check_tree(rb_node *root, size_t *max_depth = nullptr) {
    std::vector<rb_node *> nodes;
    size_t depth = 0;
    if (root) {
        EXPECT_FALSE(red(root)) << "red root";
        check_subtree(root, nodes, 1, depth);
    }
    if (max_depth) *max_depth = depth;
    for (size_t i = 0; i < nodes.size(); i++) {
        rb_node *n = nodes[i];
        rb_node *before = i ? nodes[i - 1] : nullptr;
        rb_node *after = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
        if (thread_prev(n)) {
            EXPECT_EQ(n->prev, before) << "prev thread of node " << i;
        }
        if (thread_next(n)) {
            EXPECT_EQ(n->next, after) << "next thread of node " << i;
        }
        EXPECT_EQ(rb_prev(n), before);
        EXPECT_EQ(rb_next(n), after);
        EXPECT_EQ(n->flags & OWNER_BITS, as_test(n)->serial & OWNER_BITS);
    }
    EXPECT_EQ(rb_first(root), nodes.empty() ? nullptr : nodes.front());
    EXPECT_EQ(rb_last(root), nodes.empty() ? nullptr : nodes.back());
    EXPECT_EQ(rb_count_nodes(root), nodes.size());
    return nodes;
}

// The entries of a stack, bottom first.
std::vector<rb_node *> stack_entries(const rbstack &stack) {
    std::vector<rb_node *> entries;
    for (rbstack p = stack; p.index; rbstack_step_down(&p)) entries.push_back(rbstack_top(&p));
    std::reverse(entries.begin(), entries.end());
    return entries;
}

// The path from the root to a node, found by following child links from
// the root to the node's position in order.
std::vector<rb_node *> path_by_order(rb_node *root, rb_node *node,
                                     const std::vector<rb_node *> &in_order) {
    auto rank = [&](rb_node *n) { return std::find(in_order.begin(), in_order.end(), n) - in_order.begin(); };
    std::vector<rb_node *> path;
    for (rb_node *n = root;;) {
        path.push_back(n);
        if (n == node) return path;
        n = rank(node) < rank(n) ? n->prev : n->next;
    }
}

// A path stack whose bottom slice lives with it.
struct path_stack {
    rbstack_slice bottom;
    rbstack stack;
    path_stack() { rbstack_init(&stack, &bottom); }
    ~path_stack() { rbstack_free(&stack); }
    path_stack(const path_stack &) = delete;
    path_stack &operator=(const path_stack &) = delete;
    bool at_bottom() const { return stack.index == 0 && stack.slice == &bottom; }
};

enum class removal { copying, relinking };

// A tree of test nodes ordered by value, equal values in insertion order,
// with a model of its elements in order.
class tree {
  public:
    rb_node *root = nullptr;
    std::vector<element> model;

    explicit tree(size_t capacity) : pool(capacity) {
        for (size_t i = capacity; i-- > 0;) spare.push_back(&pool[i]);
    }

    test_node *make(int value) {
        test_node *n = spare.back();
        spare.pop_back();
        n->value = value;
        n->serial = next_serial++;
        n->link.flags = uint16_t(n->serial & OWNER_BITS);
        return n;
    }

    // Descends to the place after every element not above the value and links
    // a new node there.
    void insert(int value) {
        test_node *n = make(value);
        auto at = std::upper_bound(model.begin(), model.end(), value,
                                   [](int v, const element &e) { return v < e.value; });
        model.insert(at, {n->value, n->serial});
        if (!root) {
            rb_make_single(&n->link);
            root = &n->link;
            return;
        }
        path_stack path;
        for (rb_node *at_node = root;;) {
            rbstack_push_node(&path.stack, at_node);
            if (value < as_test(at_node)->value) {
                if (thread_prev(at_node)) {
                    rb_node *returned = rb_attach_prev(&root, &path.stack, &n->link);
                    EXPECT_EQ(returned, root);
                    break;
                }
                at_node = at_node->prev;
            } else {
                if (thread_next(at_node)) {
                    rb_node *returned = rb_attach_next(&root, &path.stack, &n->link);
                    EXPECT_EQ(returned, root);
                    break;
                }
                at_node = at_node->next;
            }
        }
        EXPECT_TRUE(path.at_bottom()) << "attaching consumes the stack";
    }

    // Removes the element at position index in order and checks what the
    // removal promises beyond the tree's invariants.
    void remove(size_t index, removal how, bool keep) {
        std::vector<rb_node *> before = check_tree(root);
        rb_node *asked = before[index];
        std::vector<element> held;
        for (rb_node *n : before) held.push_back(element_of(n));

        path_stack path;
        rb_path_to_node(root, asked, &path.stack);
        rb_node *taken;
        if (how == removal::copying) {
            taken = rb_unlink_copying(&root, &path.stack, keep, sizeof(test_node));
        } else {
            rb_unlink_relinking(&root, &path.stack, keep);
            taken = asked;
        }
        model.erase(model.begin() + index);

        std::vector<rb_node *> after = check_tree(root);
        std::vector<element> elements;
        for (rb_node *n : after) elements.push_back(element_of(n));
        EXPECT_EQ(elements, model);
        EXPECT_EQ(std::count(after.begin(), after.end(), taken), 0) << "the node taken out is gone";
        // Every node left keeps its element, except that copying may have
        // moved the successor's element into the asked node.
        for (size_t i = 0; i < before.size(); i++) {
            rb_node *n = before[i];
            if (n == taken) continue;
            if (how == removal::copying && n == asked && taken != asked) {
                EXPECT_EQ(taken, before[index + 1]) << "copying takes the successor's node";
                EXPECT_EQ(element_of(n), held[index + 1]);
            } else {
                EXPECT_EQ(element_of(n), held[i]);
            }
        }

        if (keep) {
            if (index == model.size()) {
                EXPECT_EQ(path.stack.index, 0u) << "no next element: the stack ends empty";
            } else {
                rb_node *next = after[index];
                EXPECT_EQ(stack_entries(path.stack), path_by_order(root, next, after));
            }
            rbstack_free(&path.stack);
        }
        EXPECT_TRUE(path.at_bottom());
        spare.push_back(as_test(taken));
    }

  private:
    std::vector<test_node> pool;
    std::vector<test_node *> spare;
    int next_serial = 1;
};

// A list of count test nodes linked through next, serials 1...
struct node_list {
    std::vector<test_node> nodes;
    explicit node_list(size_t count) : nodes(count + 1) {
        for (size_t i = 0; i < nodes.size(); i++) {
            nodes[i].value = int(i);
            nodes[i].serial = int(i + 1);
            nodes[i].link.flags = uint16_t(nodes[i].serial & OWNER_BITS);
            // A list that goes on past count: the tree must end its last thread.
            nodes[i].link.next = i + 1 < nodes.size() ? &nodes[i + 1].link : nullptr;
        }
    }
    rb_node *operator[](size_t i) { return &nodes[i].link; }
};
} // namespace

TEST(RbTree, EmptyTree) {
    EXPECT_EQ(rb_first(nullptr), nullptr);
    EXPECT_EQ(rb_last(nullptr), nullptr);
    EXPECT_EQ(rb_count_nodes(nullptr), 0u);
    EXPECT_EQ(rb_to_list(nullptr), nullptr);
    EXPECT_EQ(rb_from_sorted_list(nullptr, 0), nullptr);
}

TEST(RbTree, MakeSingleKeepsOwnerBits) {
    test_node n{};
    n.link.flags = RB_RED | 0x1234;
    n.link.prev = n.link.next = &n.link;
    rb_make_single(&n.link);
    EXPECT_EQ(n.link.flags, RB_THREAD_PREV | RB_THREAD_NEXT | 0x1234);
    EXPECT_EQ(n.link.prev, nullptr);
    EXPECT_EQ(n.link.next, nullptr);
}

// Two nodes: rotating the root right turns the thread between them into a
// child link the other way, and rotating back restores the first shape.
TEST(RbTree, RotationsOverThreads) {
    node_list list(2);
    rb_node *root = rb_from_sorted_list(list[0], 2);
    ASSERT_EQ(root, list[1]);
    uint16_t first_flags = list[0]->flags, second_flags = list[1]->flags;

    rb_node *top = rb_rotate_right(root);
    EXPECT_EQ(top, list[0]);
    EXPECT_EQ(list[0]->next, list[1]);
    EXPECT_FALSE(thread_next(list[0]));
    EXPECT_EQ(list[1]->prev, list[0]);
    EXPECT_TRUE(thread_prev(list[1]));
    EXPECT_EQ(rb_next(list[0]), list[1]);
    EXPECT_EQ(rb_prev(list[1]), list[0]);

    EXPECT_EQ(rb_rotate_left(top), list[1]);
    EXPECT_EQ(list[0]->flags, first_flags);
    EXPECT_EQ(list[1]->flags, second_flags);
    EXPECT_EQ(list[1]->prev, list[0]);
    EXPECT_EQ(list[0]->next, list[1]);
}

TEST(RbTree, FromSortedListOfFour) {
    node_list list(4);
    rb_node *root = rb_from_sorted_list(list[0], 4);
    check_tree(root);
    EXPECT_EQ(root, list[2]);
    EXPECT_EQ(root->prev, list[1]);
    EXPECT_EQ(root->next, list[3]);
    EXPECT_EQ(list[1]->prev, list[0]);
    EXPECT_FALSE(red(list[2]));
    EXPECT_FALSE(red(list[1]));
    EXPECT_FALSE(red(list[3]));
    EXPECT_TRUE(red(list[0]));
    EXPECT_TRUE(thread_prev(list[0]) && thread_next(list[0]));
    EXPECT_TRUE(thread_next(list[1]));
    EXPECT_EQ(list[3]->next, nullptr) << "the last thread ends even where the list goes on";
}

TEST(RbTree, FromSortedListOfSeven) {
    node_list list(7);
    rb_node *root = rb_from_sorted_list(list[0], 7);
    check_tree(root);
    EXPECT_EQ(root, list[3]);
    for (size_t i : {0, 2, 4, 6}) EXPECT_TRUE(red(list[i])) << i;
    for (size_t i : {1, 3, 5}) EXPECT_FALSE(red(list[i])) << i;
}

// Checks that nodes are coloured by their level counted from the lowest
// (level 0): red on even levels, black on odd ones, except the black root.
void check_level_colours(rb_node *node, size_t level, bool is_root) {
    EXPECT_EQ(red(node), !is_root && level % 2 == 0) << "serial " << as_test(node)->serial;
    if (!thread_prev(node)) check_level_colours(node->prev, level - 1, false);
    if (!thread_next(node)) check_level_colours(node->next, level - 1, false);
}

// Every size builds a valid tree of the list's nodes in list order: a
// complete tree, coloured by level.
TEST(RbTree, FromSortedListAllSizes) {
    for (size_t count = 1; count <= 300; count++) {
        SCOPED_TRACE(count);
        node_list list(count);
        rb_node *root = rb_from_sorted_list(list[0], count);
        size_t depth;
        std::vector<rb_node *> nodes = check_tree(root, &depth);
        ASSERT_EQ(nodes.size(), count);
        for (size_t i = 0; i < count; i++) EXPECT_EQ(nodes[i], list[i]);
        EXPECT_EQ(depth, size_t(std::bit_width(count)));
        check_level_colours(root, depth - 1, true);
    }
}

TEST(RbTree, ToListAndNthNode) {
    node_list list(50);
    rb_node *root = rb_from_sorted_list(list[0], 50);
    for (size_t i = 0; i < 50; i++) EXPECT_EQ(rb_nth_node(root, i), list[i]);
    EXPECT_EQ(rb_to_list(root), list[0]);
    for (size_t i = 0; i < 50; i++) EXPECT_EQ(list[i]->next, i < 49 ? list[i + 1] : nullptr);
}

// Random inserts (with repeated values) and removals in every mode, checking
// the whole tree after each step, until the tree is empty again.
TEST(RbTree, RandomInsertAndUnlink) {
    std::mt19937 random(1234);
    for (removal how : {removal::copying, removal::relinking}) {
        for (bool keep : {false, true}) {
            SCOPED_TRACE(testing::Message() << (how == removal::copying ? "copying" : "relinking")
                                            << (keep ? " keep" : ""));
            tree t(800);
            for (int step = 0; step < 3000; step++) {
                bool grow = t.model.empty() || (step < 1500 ? random() % 3 : random() % 3 == 0);
                if (grow && t.model.size() < 800) {
                    t.insert(int(random() % 200));
                    check_tree(t.root);
                } else {
                    t.remove(random() % t.model.size(), how, keep);
                }
                if (HasFailure()) return;
            }
            while (!t.model.empty() && !HasFailure()) t.remove(random() % t.model.size(), how, keep);
            EXPECT_EQ(t.root, nullptr);
        }
    }
}

// Ascending insertion makes paths longer than a slice, so paths, attaches and
// unlinks run across slice boundaries.
TEST(RbTree, DeepPathsSpanSlices) {
    for (removal how : {removal::copying, removal::relinking}) {
        tree t(6000);
        for (int i = 0; i < 6000; i++) t.insert(i);
        size_t depth;
        std::vector<rb_node *> nodes = check_tree(t.root, &depth);
        ASSERT_GT(depth, RBSTACK_SLICE_SIZE);
        for (rb_node *n : {nodes.front(), nodes.back(), nodes[nodes.size() / 2]}) {
            path_stack path;
            rb_path_to_node(t.root, n, &path.stack);
            EXPECT_EQ(stack_entries(path.stack), path_by_order(t.root, n, nodes));
        }
        // From the deep end: removals in keep mode walk long paths.
        std::mt19937 random(99);
        for (int i = 0; i < 300 && !HasFailure(); i++) {
            size_t size = t.model.size();
            t.remove(size - 1 - random() % 40, how, i % 2);
        }
    }
}

TEST(RbTree, PathToEveryNode) {
    tree t(300);
    std::mt19937 random(7);
    std::vector<int> values(300);
    for (int i = 0; i < 300; i++) values[i] = i;
    std::shuffle(values.begin(), values.end(), random);
    for (int v : values) t.insert(v);
    std::vector<rb_node *> nodes = check_tree(t.root);
    for (rb_node *n : nodes) {
        path_stack path;
        rb_path_to_node(t.root, n, &path.stack);
        EXPECT_EQ(stack_entries(path.stack), path_by_order(t.root, n, nodes));
    }
    for (size_t i = 0; i < nodes.size(); i++) EXPECT_EQ(rb_nth_node(t.root, i), nodes[i]);
}

// Removals from small trees built from sorted lists, where the shape is known.
TEST(RbTree, UnlinkEdgeCases) {
    struct unlink_case {
        const char *name;
        size_t count;      // nodes 1..count; node i at index i - 1
        size_t remove;     // index of the node to remove
        removal how;
        size_t root_after; // index of the root afterwards, or count for none
        size_t taken;      // index of the node taken out
    };
    const unlink_case cases[] = {
        {"only node, copying", 1, 0, removal::copying, 1, 0},
        {"only node, relinking", 1, 0, removal::relinking, 1, 0},
        {"black root with a red child", 2, 1, removal::copying, 0, 1},
        {"two children, copying keeps the node", 3, 1, removal::copying, 1, 2},
        {"two children, relinking takes the node", 3, 1, removal::relinking, 2, 1},
        {"red leaf", 3, 0, removal::copying, 1, 0},
        {"black leaf, sibling rotates up", 4, 3, removal::relinking, 1, 3},
    };
    for (const unlink_case &c : cases) {
        SCOPED_TRACE(c.name);
        node_list list(c.count);
        rb_node *root = rb_from_sorted_list(list[0], c.count);
        bool was_red = red(list[c.remove]);
        path_stack path;
        rb_path_to_node(root, list[c.remove], &path.stack);
        rb_node *taken = list[c.remove];
        if (c.how == removal::copying)
            taken = rb_unlink_copying(&root, &path.stack, false, sizeof(test_node));
        else
            rb_unlink_relinking(&root, &path.stack, false);
        EXPECT_EQ(taken, list[c.taken]);
        EXPECT_EQ(root, c.root_after < c.count ? list[c.root_after] : nullptr);
        std::vector<rb_node *> nodes = check_tree(root);
        EXPECT_EQ(nodes.size(), c.count - 1);
        if (taken != list[c.remove]) {
            EXPECT_EQ(as_test(list[c.remove])->serial, as_test(taken)->serial);
            EXPECT_EQ(red(list[c.remove]), was_red) << "the node in place keeps its colour";
        }
    }
}

TEST(RbTree, KeepModeLeadsToNextElement) {
    node_list list(3);
    rb_node *root = rb_from_sorted_list(list[0], 3);
    {
        path_stack path;
        rb_path_to_node(root, list[2], &path.stack);
        rb_unlink_relinking(&root, &path.stack, true);
        EXPECT_EQ(path.stack.index, 0u) << "the last element has no next one";
    }
    {
        path_stack path;
        rb_path_to_node(root, list[0], &path.stack);
        rb_unlink_relinking(&root, &path.stack, true);
        EXPECT_EQ(stack_entries(path.stack), std::vector<rb_node *>{list[1]});
        EXPECT_EQ(root, list[1]);
    }
}

// The stack across slice boundaries: 45 entries fill the bottom slice, one
// more, and part of a third.
TEST(RbStack, PushAndPopAcrossSlices) {
    node_list list(45);
    path_stack path;
    EXPECT_EQ(rbstack_top(&path.stack), nullptr);
    EXPECT_EQ(rbstack_pop_node(&path.stack), nullptr);
    for (size_t i = 0; i < 45; i++) {
        rbstack_push_node(&path.stack, list[i]);
        EXPECT_EQ(rbstack_top(&path.stack), list[i]);
    }
    EXPECT_EQ(path.stack.index, 5u);
    for (size_t i = 45; i-- > 20;) EXPECT_EQ(rbstack_pop_node(&path.stack), list[i]);
    EXPECT_EQ(path.stack.slice, &path.bottom) << "popping to 20 entries frees the upper slice";
    EXPECT_EQ(path.stack.index, 20u);
    EXPECT_EQ(rbstack_top(&path.stack), list[19]);

    rbstack_push_node(&path.stack, list[20]);
    EXPECT_NE(path.stack.slice, &path.bottom);
    rbstack_free(&path.stack);
    EXPECT_TRUE(path.at_bottom());
    rbstack_cleanup(&path.stack);
    EXPECT_TRUE(path.at_bottom());

    for (size_t i = 0; i < 30; i++) rbstack_push_node(&path.stack, list[i]);
    rbstack_cleanup(&path.stack);
    EXPECT_TRUE(path.at_bottom());
}

TEST(RbStack, InsertAbove) {
    struct insert_case {
        size_t depth;    // entries before the insertion
        size_t position; // entries at or below the position (0: the bottom)
    };
    const insert_case cases[] = {
        {5, 0}, {5, 2}, {5, 5}, {20, 0}, {20, 20}, {20, 7}, {30, 0}, {30, 20}, {30, 21},
        {30, 25}, {40, 19}, {40, 40}, {45, 3},
    };
    node_list list(50);
    rb_node *inserted = list[49];
    for (const insert_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " entries, position " << c.position);
        path_stack path;
        rbstack position{};
        if (!c.position) position = path.stack;
        for (size_t i = 0; i < c.depth; i++) {
            rbstack_push_node(&path.stack, list[i]);
            if (i + 1 == c.position) position = path.stack;
        }
        rbstack_insert_above(&path.stack, &position, inserted);
        std::vector<rb_node *> expected;
        for (size_t i = 0; i < c.depth; i++) {
            if (i == c.position) expected.push_back(inserted);
            expected.push_back(list[i]);
        }
        if (c.position == c.depth) expected.push_back(inserted);
        EXPECT_EQ(stack_entries(path.stack), expected);
        EXPECT_EQ(rbstack_top(&position), inserted) << "the position names the new entry";
        EXPECT_EQ(stack_entries(position).size(), c.position + 1);
    }
}

TEST(RbStack, RebaseStopsAtNullEntry) {
    node_list from(30), to(30);
    char *old_base = reinterpret_cast<char *>(from.nodes.data());
    char *new_base = reinterpret_cast<char *>(to.nodes.data());
    for (bool with_null : {false, true}) {
        path_stack path;
        for (size_t i = 0; i < 25; i++)
            rbstack_push_node(&path.stack, with_null && i == 3 ? nullptr : from[i]);
        rbstack_rebase(&path.stack, old_base, new_base);
        std::vector<rb_node *> entries = stack_entries(path.stack);
        for (size_t i = 0; i < 25; i++) {
            if (with_null && i == 3)
                EXPECT_EQ(entries[i], nullptr);
            else
                EXPECT_EQ(entries[i], with_null && i < 3 ? from[i] : to[i]) << i;
        }
        // Moving back down the addresses as well.
        if (!with_null) {
            rbstack_rebase(&path.stack, new_base, old_base);
            EXPECT_EQ(rbstack_top(&path.stack), from[24]);
        }
    }
}

TEST(RbStack, PositionsMoveDownWithoutFreeing) {
    node_list list(45);
    path_stack path;
    for (size_t i = 0; i < 45; i++) rbstack_push_node(&path.stack, list[i]);
    rbstack position = path.stack;
    rbstack_prev_slice(&position);
    EXPECT_EQ(position.index, 20u);
    EXPECT_EQ(rbstack_top(&position), list[39]);
    rbstack_rewind(&position);
    EXPECT_EQ(position.slice, &path.bottom);
    EXPECT_EQ(position.index, 0u);
    EXPECT_EQ(rbstack_top(&path.stack), list[44]) << "the stack itself is unchanged";
}
