/* The load of the echo benchmark: echo_client PORT CONNECTIONS ROUNDS opens
   the connections to 127.0.0.1:PORT, then in each round sends a 64-byte
   message on every connection and reads every echo back. Fails (exit 1)
   when an echo differs. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    int port = atoi(argv[1]), count = atoi(argv[2]), rounds = atoi(argv[3]);
    int *fds = calloc((size_t)count, sizeof(int));
    for (int i = 0; i < count; i++) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {0};
        a.sin_family = AF_INET;
        a.sin_port = htons((unsigned short)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (connect(fds[i], (struct sockaddr *)&a, sizeof a)) return 1;
    }
    char message[64], echo[64];
    for (int r = 0; r < rounds; r++) {
        snprintf(message, sizeof message, "round %063d", r);
        for (int i = 0; i < count; i++)
            if (write(fds[i], message, sizeof message) != (ssize_t)sizeof message) return 1;
        for (int i = 0; i < count; i++) {
            for (size_t got = 0; got < sizeof echo;) {
                ssize_t n = read(fds[i], echo + got, sizeof echo - got);
                if (n <= 0) return 1;
                got += (size_t)n;
            }
            if (memcmp(message, echo, sizeof echo)) return 1;
        }
    }
    return 0;
}
