// Foundation library: message arguments, message-identifier exceptions and the host's message
// catalogue.
#include "fl/except.h"

#include <cstdio>
#include <iterator>
#include <map>

namespace fl {

// Builds the texts of message-identifier exceptions. The identifier is looked up in a map made
// once from the static catalogue; a text found there has its numbered places filled with the
// exception's arguments, each rendered by toString, and an identifier without a text gets a
// generic sentence listing them. describe() puts the identifier in front of the result, and what()
// and the UTF-16 conversion start from describe(). Narrow strings are read as UTF-8, and
// conversions go through whole code points.
std::string MsgArg::toString() const {
    switch (kind_) {
        case Kind::Int64:
            return std::to_string(i_);
        case Kind::UInt64:
            return std::to_string(u_);
        case Kind::Double: {
            char buf[64];
            // Seventeen significant digits are enough to read the same double back, so 0.1 prints
            // as 0.10000000000000001.
            std::snprintf(buf, sizeof buf, "%.17g", d_);
            return buf;
        }
        case Kind::Text:
            return text_;
    }
    return {};
}

namespace except {

namespace {

// Identifiers whose text the raiser gives itself (rollmid's, the host's own) have none here.
constexpr const char* kOwnText = nullptr;

// An entry with a null text stays out of texts(), so GetUnicodeMessageTxt gives it the generic
// sentence, while catalogue() still lists it with its kind.
const CatalogueEntry kCatalogue[] = {
    {"quant:proxima:TooFewInputs", ErrorKind::Inputs,
     "Six inputs are required: X, Y, the metric code, the metric argument, K and the radius."},
    {"quant:proxima:TooManyOutputs", ErrorKind::Inputs, "At most two outputs can be requested."},
    {"quant:proxima:SparseOrComplexInput", ErrorKind::Inputs,
     "X and Y must be real, non-sparse arrays."},
    {"quant:proxima:BadInputType", ErrorKind::Inputs,
     "X and Y must both be double or both be single."},
    {"quant:proxima:XYDimsMismatch", ErrorKind::Inputs,
     "X and Y must have the same number of rows (coordinates per point)."},
    {"quant:proxima:MixedInputTypes", ErrorKind::Inputs,
     "The metric argument must have the same class as X."},
    {"quant:proxima:numDistsTooSmall", ErrorKind::Inputs,
     "The number of distances K must be at least 1 in magnitude."},
    {"quant:proxima:OutputTooLarge", ErrorKind::Inputs,
     "The requested output has too many elements (the points of X times those of Y for all "
     "pairs, K times the points of Y for nearest-K, must stay below 2147483647)."},
    {"quant:proxima:MemoryLessThanXBytes", ErrorKind::Memory,
     "Out of memory: a request of {0} bytes of scratch memory could not be met."},
    {"quant:proxima:MetricArgTooSmall", ErrorKind::Inputs,
     "The metric argument has fewer elements than the metric reads (d weights for \"seu\", a "
     "d-by-d matrix for \"mah\")."},
    {"wave:rollmid:NotEnoughInputArguments", ErrorKind::Inputs, kOwnText},
    {"wave:rollmid:TooManyInputArguments", ErrorKind::Inputs, kOwnText},
    {"wave:rollmid:InputMustBeFloat", ErrorKind::Inputs, kOwnText},
    {"wave:rollmid:InputMustBeReal", ErrorKind::Inputs, kOwnText},
    {"wave:rollmid:InputMustNotBeSparse", ErrorKind::Inputs, kOwnText},
    {"wave:rollmid:InvalidLength", ErrorKind::Inputs, kOwnText},
    {"wave:rollmid:InvalidDimension", ErrorKind::Inputs, kOwnText},
    {"yx:host:OutOfMemory", ErrorKind::Memory, kOwnText},
    {"yx:host:ArrayTooLarge", ErrorKind::Host, kOwnText},
    {"yx:host:BadArgument", ErrorKind::Host, kOwnText},
    {"yx:host:BadOutput", ErrorKind::Host, kOwnText},
    {"yx:host:Interrupted", ErrorKind::Host, kOwnText},
    {"yx:host:ModuleLoadFailed", ErrorKind::Host, kOwnText},
    {"yx:host:ModuleNotFound", ErrorKind::Host, kOwnText},
    {"yx:host:NoEntryPoint", ErrorKind::Host, kOwnText},
    {"yx:host:UnhandledException", ErrorKind::Host, kOwnText},
};

// The host's texts for the identifiers that have one. {N} is replaced by message argument N.
const std::map<std::string, std::string>& texts() {
    // Filled on the first call, under the language's guard for function statics, and only read
    // afterwards, so threads can look texts up without a lock.
    static const std::map<std::string, std::string> found = [] {
        std::map<std::string, std::string> m;
        for (const CatalogueEntry& e : kCatalogue)
            if (e.text) m.emplace(e.identifier, e.text);
        return m;
    }();
    return found;
}

// Makes a single pass over the text, so braces inside an argument's own text are not expanded.
// With one argument 4096, "{0} bytes" becomes "4096 bytes" and "{1}" becomes "?"; braces holding
// anything but digits are copied as they stand.
std::string fill(const std::string& text, const std::vector<MsgArg>& args) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            std::size_t close = text.find('}', i);
            // An empty pair "{}" is refused here, since std::stoul throws when given no digits.
            if (close != std::string::npos && close > i + 1) {
                std::string digits = text.substr(i + 1, close - i - 1);
                if (digits.find_first_not_of("0123456789") == std::string::npos) {
                    std::size_t n = std::stoul(digits);
                    out += n < args.size() ? args[n].toString() : std::string("?");
                    // Stops on the closing brace; the loop's own increment then steps past it.
                    i = close;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

// Writes one to four bytes: the lead byte's high bits tell the length, and each following byte
// carries six bits. U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-8, turning malformed bytes into U+FFFD.
std::u32string decodeUtf8(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes announced by the lead byte's high bits; -1 marks a byte
        // that cannot start a sequence, such as a stray continuation byte.
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of
        // the string is caught before it is read.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
        // three continuation bytes.
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        out += ok ? c : U'\uFFFD';
        // After a bad continuation byte only the lead byte is skipped, so the byte that broke the
        // sequence is decoded afresh: C3 41 gives U+FFFD and then "A".
        i += ok ? static_cast<std::size_t>(extra) + 1 : 1;
    }
    return out;
}

}  // namespace

std::vector<CatalogueEntry> catalogue() {
    return std::vector<CatalogueEntry>(std::begin(kCatalogue), std::end(kCatalogue));
}

IException::~IException() = default;

// The text is kept in the exception because the caller gets a bare pointer, which the next what()
// call may invalidate. Building it allocates and may throw, which would end the process in a
// noexcept function, hence the fixed literal as a fallback.
const char* IException::what() const noexcept {
    try {
        whatText_ = describe();
    } catch (...) {
        return "host exception";
    }
    return whatText_.c_str();
}

std::string IException::describe() const { return "host exception"; }

// Stores one code point in each wchar_t, which relies on the 32-bit wchar_t of Linux.
std::wstring IException::convert_str(const std::string& narrow) const {
    std::u32string u = decodeUtf8(narrow);
    return std::wstring(u.begin(), u.end());
}

std::string IException::convert_str(const std::wstring& wide) const {
    std::string out;
    for (wchar_t c : wide) appendUtf8(out, static_cast<char32_t>(c));
    return out;
}

std::u16string IException::ToUstringImpl() const {
    std::u16string out;
    for (char32_t c : decodeUtf8(describe())) {
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // Code points above U+FFFF need a surrogate pair, each half carrying ten bits of the
            // value less 0x10000: U+1F600 leaves 0xF600, which gives D83D DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return out;
}

IUserException::~IUserException() = default;
IMsgIDException::~IMsgIDException() = default;

std::string IMsgIDException::get_error_id(const BaseMsgID& id) {
    return id.component() + ":" + id.name();
}

std::string IMsgIDException::GetUnicodeMessageTxt() const {
    const BaseMsgID& id = getMsgID();
    auto it = texts().find(getIdentifier());
    if (it != texts().end()) return fill(it->second, id.args());
    // The generic sentence for identifiers without a text: arguments 3 and 5 give "Error a:b (3,
    // 5)." and no arguments give "Error a:b."
    std::string text = "Error " + getIdentifier();
    for (std::size_t i = 0; i < id.args().size(); ++i)
        text += (i == 0 ? " (" : ", ") + id.args()[i].toString();
    if (!id.args().empty()) text += ")";
    return text + ".";
}

// Has the same "identifier: message" form as the what() text of yx::host::Error.
std::string IMsgIDException::describe() const {
    return getIdentifier() + ": " + GetUnicodeMessageTxt();
}

}  // namespace except
}  // namespace fl
