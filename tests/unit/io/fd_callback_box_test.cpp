// Descriptor callback boxes: the tables of a backend, the references of
// ref objects, the plain callback interface and the fatal misuses.
#include <gtest/gtest.h>

#include <vector>

#include "base/heap.h"
#include "io/fd_callback_box.h"
#include "io/fd_ops.h"
#include "io/fdlib.h"
#include "support/class_support.h"
#include "support/fd_test_support.h"

namespace {

// One announcement to the backend that the wanted events of a descriptor changed from one mask to
// another.
struct change {
    int fd, old_events, new_events;
    bool operator==(const change &) const = default;
};
std::vector<change> changes;

// Takes the place of a real backend's handler, so the tests see which changes hooking and setting
// events announce, without any waiting.
void record_change(backend_storage *, void *, int fd, int old_events, int new_events, int) {
    changes.push_back({fd, old_events, new_events});
}

// Serves only as an address to store and compare, since no pass runs here.
int never_called(int, void *) { return 0; }

class BoxTest : public ClassTest {
protected:
    // Zeroed, so the box tables start out empty and grow as boxes are hooked.
    backend_storage backend{};
    void SetUp() override {
        backend.update_fd_set_handler = record_change;
        changes.clear();
        // The plain callback functions find their boxes through the default backend.
        default_backend = &backend;
    }
    // The default must not go on pointing at a member of a finished fixture. The tables were
    // allocated while hooking and are freed here; one that was not needed is null, which dlfree
    // ignores.
    void TearDown() override {
        default_backend = nullptr;
        dlfree(backend.fd_boxes);
        dlfree(backend.inactive_boxes);
        ClassTest::TearDown();
    }
    fd_callback_box box_for(int fd, int events = 0) { return {&backend, nullptr, nullptr, fd, events, 0, 0, 0, nullptr}; }
};

TEST_F(BoxTest, ActiveTableGrowsDownAndUp) {
    fd_callback_box a = box_for(10), b = box_for(5), c = box_for(100);
    hook_fd_callback_box(&a);
    // Descriptor 5 lies below the table's start at 10. A step of 4 would only reach 6, so it takes
    // 8, and 10 - 8 gives the start of 2.
    hook_fd_callback_box(&b);
    // Grown downward by the size doubled until it reaches 5: 8 entries.
    EXPECT_EQ(backend.fd_boxes_start, 2);
    // Lies above the end, so the table now grows the other way, and the earlier boxes must still
    // be found.
    hook_fd_callback_box(&c);
    EXPECT_EQ(get_fd_callback_box_for_fd(&backend, 10), &a);
    EXPECT_EQ(get_fd_callback_box_for_fd(&backend, 100), &c);
    // Within the table's range but without a box, which gives null rather than an error.
    EXPECT_EQ(get_fd_callback_box_for_fd(&backend, 7), nullptr);
    for (fd_callback_box *x : {&a, &b, &c}) unhook_fd_callback_box(x);
    EXPECT_EQ(a.backend, nullptr);
}

TEST_F(BoxTest, BoxesWithoutDescriptorReuseInactiveEntries) {
    fd_callback_box a = box_for(-1), b = box_for(-1), c = box_for(-1);
    hook_fd_callback_box(&a);
    hook_fd_callback_box(&b);
    // Hooking rewrites the box's descriptor with the number of its entry, counting down from -1,
    // so that lookups work for these boxes too.
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(b.fd, -2);
    EXPECT_EQ(get_fd_callback_box_for_fd(&backend, -2), &b);
    unhook_fd_callback_box(&a);
    EXPECT_EQ(get_fd_callback_box_for_fd(&backend, -1), nullptr);
    hook_fd_callback_box(&c);
    // The entry freed by the first box is taken again instead of a new one at -3.
    EXPECT_EQ(c.fd, -1);
    unhook_fd_callback_box(&b);
    unhook_fd_callback_box(&c);
    EXPECT_TRUE(changes.empty()); // boxes without descriptor are never announced
}

TEST_F(BoxTest, WantedEventsHoldOneReferenceToTheRefObject) {
    int fds[2];
    fdtest::make_socketpair(fds);
    // An empty program is enough, as the test needs just an object whose references can be
    // counted.
    debug_start_new_program(__LINE__, "box.cpp");
    program *p = debug_end_program();
    object *o = fast_clone_object(p);
    fd_callback_box box = box_for(fds[0]);
    box.ref_obj = o;
    hook_fd_callback_box(&box);
    // Read after the hook, so that only the changes of events count below.
    int refs = o->refs;
    // Going from no events to some takes the reference, from some to others leaves it alone, and
    // back to none gives it up. The object thus stays alive as long as events are wanted.
    set_fd_callback_events(&box, 0x01, 0);
    EXPECT_EQ(o->refs, refs + 1);
    set_fd_callback_events(&box, 0x03, 0);
    EXPECT_EQ(o->refs, refs + 1);
    set_fd_callback_events(&box, 0, 0);
    EXPECT_EQ(o->refs, refs);
    // The first entry comes from the hook itself, which announces a box even when it wants
    // nothing.
    EXPECT_EQ(changes, (std::vector<change>{{fds[0], 0, 0}, {fds[0], 0, 1}, {fds[0], 1, 3}, {fds[0], 3, 0}}));
    unhook_fd_callback_box(&box);
    do_free_object(o);
    do_free_program(p);
    debug_fd_close(fds[0]);
    debug_fd_close(fds[1]);
}

TEST_F(BoxTest, PlainCallbacksMakeAndFreeTheirBox) {
    int fds[2];
    fdtest::make_socketpair(fds);
    size_t before, bytes;
    // The count is compared with this start value and not with zero, so boxes from elsewhere do
    // not disturb the test.
    count_memory_in_compat_cb_boxes(&before, &bytes);
    // Clearing a callback where there is none must not make a box just to hold nothing.
    set_read_callback(fds[0], nullptr, nullptr);
    EXPECT_EQ(get_fd_callback_box_for_fd(&backend, fds[0]), nullptr);
    int data = 0;
    set_read_callback(fds[0], never_called, &data);
    // Shares the box made for the read callback, hence one more box below and not two.
    set_write_callback(fds[0], never_called, nullptr);
    EXPECT_EQ(query_read_callback(fds[0]), never_called);
    EXPECT_EQ(query_read_callback_data(fds[0]), &data);
    EXPECT_EQ(query_read_oob_callback(fds[0]), nullptr);
    EXPECT_EQ(get_backend_obj_for_fd(fds[0]), nullptr);
    size_t during;
    count_memory_in_compat_cb_boxes(&during, &bytes);
    EXPECT_EQ(during, before + 1);
    // The write callback still needs the box, so only clearing that one as well frees it and
    // brings the count back.
    set_read_callback(fds[0], nullptr, nullptr);
    EXPECT_EQ(query_read_callback(fds[0]), nullptr);
    set_write_callback(fds[0], nullptr, nullptr);
    size_t after;
    count_memory_in_compat_cb_boxes(&after, &bytes);
    EXPECT_EQ(after, before);
    EXPECT_EQ(get_fd_callback_box_for_fd(&backend, fds[0]), nullptr);
    debug_fd_close(fds[0]);
    debug_fd_close(fds[1]);
}

TEST_F(BoxTest, WatchingADiskFileIsFatal) {
    // The type given to wrap is what counts as a disk file here, whatever the path is.
    int fd = fdtest::wrap(FD_FILE, open("/dev/null", O_RDONLY | O_CLOEXEC));
    fd_callback_box box = box_for(fd, 0x01);
    // The hook fails in a child process, so the box is not hooked in this one and needs no
    // unhooking.
    EXPECT_DEATH(hook_fd_callback_box(&box), "backend:[0-9]+: Fatal error:\nhook_fd_callback_box\\(\\) on non-socket!\n  fd: [0-9]+\n  events: 0x0001\n  fd_properties: 0x0001\n");
    debug_fd_close(fd);
}

} // namespace
