/* Runs a command in a window station of its own that is not visible, as a
 * service's or a CI runner's is, and ends with the command's exit status:
 *
 *   hidden-station-run.exe PROGRAM [ARGUMENT...]
 *
 * The command inherits the standard handles. Status 125 means the command
 * could not be started. */

#include <stdio.h>
#include <string.h>
#include <windows.h>

#define STATION "quillmar-hidden"

static const char* after_own_name(const char* line)
{
    if (*line == '"') {
        const char* end = strchr(line + 1, '"');
        line = end == NULL ? line + strlen(line) : end + 1;
    } else {
        while (*line != '\0' && *line != ' ' && *line != '\t') {
            ++line;
        }
    }
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    return line;
}

static HANDLE inheritable(DWORD which)
{
    HANDLE copy = NULL;
    HANDLE handle = GetStdHandle(which);
    if (handle != NULL && handle != INVALID_HANDLE_VALUE) {
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    return copy;
}

int main(void)
{
    static char command[32768];
    static char desktop[] = STATION "\\Default";
    STARTUPINFOA start;
    PROCESS_INFORMATION process;
    DWORD status = 125;
    HWINSTA own = GetProcessWindowStation();
    /* Created without WSF_VISIBLE, as every window station but WinSta0 is. */
    HWINSTA hidden = CreateWindowStationA(STATION, 0, WINSTA_ALL_ACCESS, NULL);

    if (hidden == NULL || !SetProcessWindowStation(hidden)) {
        fprintf(stderr, "hidden-station-run: no window station (error %lu)\n", GetLastError());
        return 125;
    }
    if (CreateDesktopA("Default", NULL, NULL, 0, GENERIC_ALL, NULL) == NULL) {
        fprintf(stderr, "hidden-station-run: no desktop (error %lu)\n", GetLastError());
        return 125;
    }
    SetProcessWindowStation(own);

    snprintf(command, sizeof command, "%s", after_own_name(GetCommandLineA()));
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.lpDesktop = desktop;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = inheritable(STD_INPUT_HANDLE);
    start.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    start.hStdError = inheritable(STD_ERROR_HANDLE);
    if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &start, &process)) {
        fprintf(stderr, "hidden-station-run: cannot start %s (error %lu)\n", command, GetLastError());
        return 125;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}
