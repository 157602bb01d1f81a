/* The reference echo server: one thread, epoll, non-blocking sockets on
   127.0.0.1. Writes its port on the first line of standard output, then
   echoes what each connection sends until it is killed. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* One loop serves the listener and all connections from a single epoll set: an event on the
   listener leads to one accept, an event on another descriptor to one read whose bytes are written
   back before the next event. No state is kept per connection, so they share one buffer. */
int main(void) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    /* The zeroed sin_port lets the kernel choose a free port, which getsockname then reads back
       into a. */
    if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 16384) ||
        getsockname(listener, (struct sockaddr *)&a, &length))
        return 1;
    printf("%d\n", ntohs(a.sin_port));
    /* The loop below never returns, so a port left in stdio's buffer would not reach a reader on a
       pipe. */
    fflush(stdout);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    struct epoll_event ready[256];
    static char buffer[65536];
    for (;;) {
        int n = epoll_wait(ep, ready, 256, -1);
        for (int i = 0; i < n; i++) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                int c = accept(listener, NULL, NULL);
                if (c < 0) continue;
                fcntl(c, F_SETFL, O_NONBLOCK);
                struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fd);
                continue;
            }
            for (ssize_t done = 0; done < got;) {
                ssize_t w = write(fd, buffer + done, (size_t)(got - done));
                if (w <= 0) break;
                done += w;
            }
        }
    }
}
