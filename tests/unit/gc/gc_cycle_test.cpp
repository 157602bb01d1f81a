// The cycle check over small graphs of stand-in things: which things the
// check keeps alive, which get the reference the free pass releases, and the
// order of the kill list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gc/gc.h"
#include "gc/gc_cycle.h"
#include "gc/gc_markers.h"
#include "gc/gc_markers_internal.h"

namespace {
// A collectable thing: only the count in the first word matters to the
// collector.
struct node {
    int32_t refs;
    char name;
    bool live; // its destruction runs code
    struct edge {
        node *to;
        int weak;
    };
    std::vector<edge> edges;
};

void cycle_check_node(void *thing, int weak) {
    node *n = static_cast<node *>(thing);
    gc_marker *m = get_gc_marker(n);
    if (m->flags & GC_MARKED) return;
    if (n->live) m->flags |= GC_LIVE | GC_LIVE_OBJ;
    if (!gc_cycle_enter(n, m, weak)) return;
    for (const node::edge &e : n->edges) gc_cycle_enqueue(cycle_check_node, e.to, e.weak);
}

struct graph_case {
    const char *what;
    const char *live;  // names of live things
    const char *edges; // "AB" a reference from A to B; "A-B" weak, "A+B" strong
    const char *roots; // walked in this order
    const char *killed;
    const char *kept; // things made live without being killed
};

const graph_case cases[] = {
    {"pair", "", "AB BA", "A", "", ""},
    {"pair with one live thing", "A", "AB BA", "AB", "A", "B"},
    {"chain of live things", "ABC", "AB BC", "ABC", "ABC", ""},
    {"chain walked from its end", "ABC", "AB BC", "CBA", "ABC", ""},
    {"cycle of live things", "AB", "AB BA", "A", "AB", ""},
    {"cycle broken at its weak link", "AB", "A-B BA", "A", "BA", ""},
    {"child before its parent", "CP", "PC C+P", "P", "CP", ""},
    {"child before its parent, child first", "CP", "PC C+P", "C", "CP", ""},
    {"live thing reaching a finished cycle", "L", "AB BA LA", "AL", "L", "AB"},
    {"things a live thing reaches are kept", "L", "LA AB", "L", "L", "AB"},
};

class CycleCheck : public ::testing::TestWithParam<graph_case> {};

TEST_P(CycleCheck, KeepsWhatLiveThingsReachAndKillsInDestructionOrder) {
    const graph_case &c = GetParam();
    std::vector<node> nodes(26);
    for (int i = 0; i < 26; i++) nodes[size_t(i)] = {1, char('A' + i), false, {}};
    auto at = [&](char name) { return &nodes[size_t(name - 'A')]; };
    for (const char *l = c.live; *l; l++) at(*l)->live = true;
    for (const char *e = c.edges; *e;) {
        node *from = at(e[0]);
        int weak = e[1] == '-' ? 1 : e[1] == '+' ? -1 : 0;
        node *to = at(e[weak ? 2 : 1]);
        from->edges.push_back({to, weak});
        e += weak ? 3 : 2;
        while (*e == ' ') e++;
    }
    init_gc_markers(32);
    Vesk_in_gc = GC_PASS_CYCLE;
    for (const char *r = c.roots; *r; r++) {
        cycle_check_node(at(*r), 0);
        gc_cycle_run_queue();
    }
    std::string killed;
    while (void *thing = gc_take_from_kill_list()) {
        node *n = static_cast<node *>(thing);
        killed += n->name;
        EXPECT_EQ(n->refs, 2) << n->name; // the kill list holds one
    }
    EXPECT_EQ(killed, c.killed);
    for (node &n : nodes) {
        gc_marker *m = find_gc_marker(&n);
        if (!m) continue;
        bool kept = std::string(c.kept).find(n.name) != std::string::npos;
        if (n.live || kept) {
            EXPECT_TRUE(m->flags & GC_LIVE) << n.name;
            if (kept) {
                EXPECT_EQ(n.refs, 1) << n.name;
            }
        } else {
            // Garbage: the collector holds the reference the free pass releases.
            EXPECT_EQ(m->flags & (GC_LIVE | GC_GOT_EXTRA_REF), GC_GOT_EXTRA_REF) << n.name;
            EXPECT_EQ(n.refs, 2) << n.name;
        }
        EXPECT_EQ(m->frame, nullptr) << n.name;
    }
    size_t frames, bytes;
    count_memory_in_gc_rec_frames(&frames, &bytes);
    EXPECT_EQ(frames, 0u);
    count_memory_in_ba_mixed_frames(&frames, &bytes);
    EXPECT_EQ(frames, 0u);
    Vesk_in_gc = 0;
    free_all_gc_markers();
}

INSTANTIATE_TEST_SUITE_P(Graphs, CycleCheck, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<graph_case> &info) {
                             std::string name;
                             for (const char *s = info.param.what; *s; s++)
                                 name += isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             return name;
                         });

TEST(CycleCheck, MarkedThingsAreNotEntered) {
    node a = {1, 'A', false, {}};
    init_gc_markers(4);
    Vesk_in_gc = GC_PASS_CYCLE;
    get_gc_marker(&a)->flags |= GC_MARKED;
    cycle_check_node(&a, 0);
    gc_cycle_run_queue();
    EXPECT_EQ(get_gc_marker(&a)->flags, GC_MARKED);
    EXPECT_EQ(a.refs, 1);
    Vesk_in_gc = 0;
    free_all_gc_markers();
}
} // namespace
