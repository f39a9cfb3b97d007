// Linked into the server only in ThreadSanitizer builds, which call this
// function at start for suppressions of their own.

// libmicrohttpd's quiesce takes the listening socket out of every worker's
// epoll set before it returns, and only then does the server close it. The
// workers' earlier epoll_ctl on that socket happens inside libmicrohttpd,
// which is not built with ThreadSanitizer, so the order it keeps is invisible here
// and the close is reported as racing with it.
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions()
{
    return "race:engine_stop_accepting\n";
}
