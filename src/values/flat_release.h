// Releasing a container releases its elements, which may release further
// containers, to any depth. A container whose last reference goes while
// another is being released waits in a work list that the outermost release
// drains, so that the native stack stays flat however deep the data.
#pragma once

typedef void release_function(void *thing);

extern "C" {
// Runs release(thing) now when no release is under way (and then every one
// that waits), else queues it behind the one under way. Out of memory for
// the list, it runs at once.
void release_flat(release_function *release, void *thing);
}
