#include "serve_platform.h"

#include <pthread.h>
#include <sys/socket.h>
#include <csignal>

static sigset_t stop_signals;

bool serve_block_stop_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    return pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) == 0;
}

int serve_wait_for_stop_signal()
{
    int number = 0;
    while (sigwait(&stop_signals, &number) != 0) {
    }
    return number;
}

void serve_listening_socket_options(int socket)
{
    int yes = 1;
    // Without the option the bind fails and says so; nothing to add here.
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
