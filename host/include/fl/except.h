// The host's foundation library: message identifiers and message-identifier exceptions.
//
// A message identifier (BaseMsgID) names an error by a component ("quant:proxima") and a name
// ("TooFewInputs"), and carries an ordered list of message arguments. The full identifier is
// "component:name". The message text belongs to the host's catalogue, looked up by the full
// identifier; an argument fills the placeholder {0}, {1}, ... of the text.
//
// Modules define one exception type per identifier as
//   fl::except::Exception<Tag, std::exception, void>
// with an empty tag class, and hand it to do_legacy_yx_error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "yx/array.h"

namespace fl {

// One message argument: a tagged value.
class YX_API MsgArg {
public:
    enum class Kind { Int64, UInt64, Double, Text };

    MsgArg(std::int64_t v) : kind_(Kind::Int64), i_(v) {}
    MsgArg(std::uint64_t v) : kind_(Kind::UInt64), u_(v) {}
    MsgArg(double v) : kind_(Kind::Double), d_(v) {}
    MsgArg(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}

    Kind kind() const { return kind_; }
    std::int64_t asInt64() const { return i_; }
    std::uint64_t asUInt64() const { return u_; }
    double asDouble() const { return d_; }
    const std::string& asText() const { return text_; }
    std::string toString() const;

private:
    Kind kind_;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
    std::string text_;
};

class YX_API BaseMsgID {
public:
    BaseMsgID(std::string component, std::string name, std::vector<MsgArg> args = {})
        : args_(std::move(args)), component_(std::move(component)), name_(std::move(name)) {}

    const std::vector<MsgArg>& args() const { return args_; }
    const std::string& component() const { return component_; }
    const std::string& name() const { return name_; }

private:
    std::vector<MsgArg> args_;
    std::string component_;
    std::string name_;
};

namespace except {

// What an identifier reports: a module refusing its inputs, memory running out, or the host's
// own trouble (finding, loading or calling a module, building arrays).
enum class ErrorKind { Inputs, Memory, Host };

struct CatalogueEntry {
    const char* identifier;  // "component:name"
    ErrorKind kind;
    const char* text;  // the message text, or nullptr where the raiser gives its own
};

// Every identifier the host and the modules shipped with it raise: the one list of them.
YX_API std::vector<CatalogueEntry> catalogue();

class YX_API IException {
public:
    IException() = default;
    IException(const IException&) = default;
    IException& operator=(const IException&) = default;

    virtual IException* clone() const = 0;  // a copy on the heap
    [[noreturn]] virtual void throwCopy() const = 0;
    virtual ~IException();
    virtual const char* what() const noexcept;  // "identifier: message text"
    virtual std::wstring convert_str(const std::string& narrow) const;
    virtual std::string convert_str(const std::wstring& wide) const;
    virtual std::u16string ToUstringImpl() const;  // the message text as UTF-16

protected:
    // The text what() answers with; IException keeps it so that what() can return a pointer.
    virtual std::string describe() const;

private:
    mutable std::string whatText_;
};

class YX_API IUserException : public IException {
public:
    ~IUserException() override;
};

class YX_API IMsgIDException : public IUserException {
public:
    ~IMsgIDException() override;
    virtual std::string getIdentifier() const = 0;     // the full identifier
    virtual std::string GetUnicodeMessageTxt() const;  // the host's text for the identifier
    virtual const BaseMsgID& getMsgID() const = 0;

    // "component:name" of a message identifier.
    static std::string get_error_id(const BaseMsgID& id);

protected:
    std::string describe() const override;
};

template <class Tag, class Base = std::exception, class Extra = void>
class Exception : public IMsgIDException, public Base {
public:
    explicit Exception(const BaseMsgID& id)
        : msgId_(id), component_(id.component()), name_(id.name()), identifier_(get_error_id(id)) {}

    IException* clone() const override { return new Exception(*this); }
    [[noreturn]] void throwCopy() const override { throw Exception(*this); }
    ~Exception() override = default;
    const char* what() const noexcept override { return IException::what(); }
    std::string getIdentifier() const override { return identifier_; }
    const BaseMsgID& getMsgID() const override { return msgId_; }

private:
    BaseMsgID msgId_;
    std::string component_;
    std::string name_;
    std::string identifier_;
};

}  // namespace except
}  // namespace fl
