#pragma once

// Reading header values: optional whitespace is spaces and tabs.

inline const char* skip_space(const char* p)
{
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return p;
}
