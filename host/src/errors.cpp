// Host errors: unwinding a module call, and the error type reported to host programs.
#include "fl/except.h"
#include "internal.h"
#include "yx/host.h"

namespace yx { namespace host {

Error::Error(std::string identifier, std::string message)
    : std::runtime_error(identifier + ": " + message), identifier_(std::move(identifier)),
      message_(std::move(message)) {}

Error::~Error() = default;

namespace detail {

namespace {
thread_local CallContext* tlsCall = nullptr;
}

CallContext* currentCall() { return tlsCall; }
void setCurrentCall(CallContext* ctx) { tlsCall = ctx; }

void raise(const std::string& identifier, const std::string& message) {
    if (tlsCall) throw Unwind{identifier, message};
    throw Error(identifier, message);
}

}  // namespace detail
}}  // namespace yx::host

void do_legacy_yx_error(const fl::except::IMsgIDException& e) {
    yx::host::detail::raise(e.getIdentifier(), e.GetUnicodeMessageTxt());
}
