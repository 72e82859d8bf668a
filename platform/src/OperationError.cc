// OperationError, and the one way the file operations throw it.

#include <cstring>
#include <string>

#include "Internal.h"
#include "Platform/OperationError.h"

namespace Platform {

OperationError::OperationError(int err, std::string message)
    : std::system_error(err, std::generic_category()), message_(std::move(message)) {}

namespace detail {

void fail(int err, const std::string& context) {
    throw OperationError(err, context + ": " + std::strerror(err));
}

void fail(int err, const std::string& context, std::string_view note) {
    std::string message = context + ": ";
    message += note;
    message += ": ";
    message += std::strerror(err);
    throw OperationError(err, std::move(message));
}

void failOnEntry(int err, const std::string& context, std::string_view what, const std::string& rel) {
    std::string note(what);
    note += ' ';
    note += rel.empty() ? "the bundle" : rel;
    fail(err, context, note);
}

}  // namespace detail
}  // namespace Platform
