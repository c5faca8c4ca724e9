// SPDX-License-Identifier: MIT
#include "descriptor_names.h"


#include <string>
#include <unistd.h>

// Tells by spelling alone, without opening or resolving the path, whether it names a descriptor of
// this process: the tidied path is compared with the fixed names, then with the numbered folders,
// giving the number or -1.
int descriptor_named(const char* name)
{
    // The parts between slashes, without the empty ones and "." (which name the same folder).
    std::string path;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p != '/' || path.empty() || path.back() != '/')
            path += *p;
        // Looking at the next character drops only a whole "." part: "/dev/./fd/3" becomes
        // "/dev/fd/3", while "/.x" and "/.." stay.
        if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0 && (p[1] == '/' || p[1] == '\0'))
            path.pop_back();
    }
    static constexpr struct {
        const char* name;
        int fd;
    } fixed[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto& f : fixed)
        if (path == f.name)
            return f.fd;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), own}) {
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size())
            continue;
        const std::string digits = path.substr(prefix.size());
        // As the kernel names them: no sign, no leading zero.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9 ||
            (digits.size() > 1 && digits[0] == '0'))
            return -1;
        // At most nine digits get here, so the value fits an int and stoi cannot throw; the
        // descriptor may still be closed.
        return std::stoi(digits);
    }
    return -1;
}
