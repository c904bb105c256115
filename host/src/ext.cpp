// Extension library: raising an error with an identifier and a formatted text.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "internal.h"
#include "yx/ext.h"

// Formats the text printf-style and hands it to the host's raise, which throws; a null format or a
// failed formatting gives an empty text.
void yxeErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    std::string text;
    if (format) {
        va_list args;
        va_start(args, format);
        // The measuring pass uses up the list it reads, so it gets a copy and args is left for the
        // writing pass.
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            std::vector<char> buf(static_cast<std::size_t>(n) + 1);
            std::vsnprintf(buf.data(), buf.size(), format, args);
            text.assign(buf.data(), static_cast<std::size_t>(n));
        }
        va_end(args);
    }
    yx::host::detail::raise(identifier ? identifier : "", text);
}
