/* Shows what a serial device does when it goes away under an open descriptor: what poll
 * reports, what a read and a write then return. Run in the USB test's guest as
 * "hangup_probe DEVICE"; prints one line "revents=... read=... write=..." when the device
 * has gone, or "timeout" after 60 s. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char* Result(ssize_t n, int error, char* buffer, size_t size) {
    if (n >= 0) {
        snprintf(buffer, size, "%zd", n);
    } else {
        snprintf(buffer, size, "-1/%s",
                 error == EIO      ? "EIO"
                 : error == ENODEV ? "ENODEV"
                 : error == EAGAIN ? "EAGAIN"
                                   : strerror(error));
    }
    return buffer;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    printf("open\n");
    fflush(stdout);
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, 60000);
    if (ready <= 0) {
        printf("timeout\n");
        return 1;
    }
    char byte;
    char readText[64];
    char writeText[64];
    ssize_t got = read(fd, &byte, 1);
    int readError = errno;
    ssize_t put = write(fd, "x", 1);
    int writeError = errno;
    printf("revents=%s%s%s%s read=%s write=%s\n", (p.revents & POLLIN) ? "IN," : "",
           (p.revents & POLLOUT) ? "OUT," : "", (p.revents & POLLERR) ? "ERR," : "",
           (p.revents & POLLHUP) ? "HUP" : "", Result(got, readError, readText, sizeof readText),
           Result(put, writeError, writeText, sizeof writeText));
    return 0;
}
