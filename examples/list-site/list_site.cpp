// list-site: the documents of a file's site (or of the program's own), with
// the type each is served with and its SHA-256, through the C++ interface.
//
//     list-site app.bin     one line per document: digest, type, path
//     list-site             the same for the archive linked onto list-site

#include <quillmar/archive.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::string hex(const quillmar::sha256_digest& digest)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xf];
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        quillmar::archive site = argc > 1 ? quillmar::archive::open(argv[1]) : quillmar::archive::open_executable();
        for (const quillmar::document& document : site) {
            std::cout << hex(document.sha256()) << ' ' << document.type() << ' ' << document.path() << '\n';
        }
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "list-site: cannot write to standard output\n";
            return 1;
        }
        return 0;
    } catch (const quillmar::error& failure) {
        // A file that was never linked is an ordinary case, not a broken one.
        if (failure.status() == QUILLMAR_NO_ARCHIVE) {
            std::cerr << "list-site: no site linked: " << failure.what() << '\n';
            return 2;
        }
        std::cerr << "list-site: " << failure.what() << '\n';
        return 1;
    }
}
