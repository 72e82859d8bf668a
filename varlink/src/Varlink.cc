#include "Varlink/Varlink.h"

#include <charconv>
#include <cstring>

#include "HelperShared/HelperIDs.h"
#include "Json.h"

namespace Varlink {

namespace {

using HelperShared::KolvaneHelperProtocol;

// The standard description every Varlink service serves for its own service interface.
constexpr std::string_view kServiceDescription =
    "# The Varlink Service Interface is provided by every varlink service. It\n"
    "# describes the service and the interfaces it implements.\n"
    "interface org.varlink.service\n"
    "\n"
    "# Get a list of all the interfaces a service provides and information\n"
    "# about the implementation.\n"
    "method GetInfo() -> (\n"
    "  vendor: string,\n"
    "  product: string,\n"
    "  version: string,\n"
    "  url: string,\n"
    "  interfaces: []string\n"
    ")\n"
    "\n"
    "# Get the description of an interface that is implemented by this service.\n"
    "method GetInterfaceDescription(interface: string) -> (description: string)\n"
    "\n"
    "# The requested interface was not found.\n"
    "error InterfaceNotFound (interface: string)\n"
    "\n"
    "# The requested method was not found\n"
    "error MethodNotFound (method: string)\n"
    "\n"
    "# The interface defines the requested method, but the service does not\n"
    "# implement it.\n"
    "error MethodNotImplemented (method: string)\n"
    "\n"
    "# One of the passed parameters is invalid.\n"
    "error InvalidParameter (parameter: string)\n"
    "\n"
    "# Client is denied access\n"
    "error PermissionDenied ()\n"
    "\n"
    "# Method is expected to be called with 'more' set to true, but wasn't\n"
    "error ExpectedMore ()\n";

std::string serviceError(std::string_view name) {
    std::string error(kServiceInterface);
    error += '.';
    error += name;
    return error;
}

// {"<key>":"<value>"}
std::string singleton(std::string_view key, std::string_view value) {
    return "{" + Json::quote(key) + ":" + Json::quote(value) + "}";
}

ErrorReply invalidParameter(std::string_view parameter) {
    return ErrorReply{serviceError("InvalidParameter"), singleton("parameter", parameter)};
}

// Reads an optional boolean flag of the call object into `flag`; false if it is not a boolean.
bool readFlag(const Json::Value& call, std::string_view name, bool& flag) {
    const Json::Value* value = call.find(name);
    if (!value) return true;
    const bool* b = value->boolean();
    if (!b) return false;
    flag = *b;
    return true;
}

// A `[][]string`, or nullopt for any other shape. The strings are moved out of the tree,
// so the batch never exists twice in memory.
std::optional<KolvaneHelperProtocol::Batch> readBatch(Json::Value* value) {
    if (!value) return std::nullopt;
    auto* outer = std::get_if<Json::Array>(&value->v);
    if (!outer) return std::nullopt;
    KolvaneHelperProtocol::Batch batch;
    batch.reserve(outer->size());
    for (Json::Value& element : *outer) {
        auto* inner = std::get_if<Json::Array>(&element.v);
        if (!inner) return std::nullopt;
        std::vector<std::string> operation;
        operation.reserve(inner->size());
        for (Json::Value& item : *inner) {
            auto* s = std::get_if<std::string>(&item.v);
            if (!s) return std::nullopt;
            operation.push_back(std::move(*s));
        }
        Json::Array().swap(*inner);
        batch.push_back(std::move(operation));
    }
    return batch;
}

// The first parameter not among `allowed`, if any.
const Json::Member* undeclaredParameter(const Json::Object& parameters,
                                        std::initializer_list<std::string_view> allowed) {
    for (const Json::Member& m : parameters) {
        bool known = false;
        for (std::string_view name : allowed) known = known || m.key == name;
        if (!known) return &m;
    }
    return nullptr;
}

Decoded decodeMethod(Call call, Json::Object& parameters, std::string_view method,
                     std::string_view interfaceName) {
    const std::size_t dot = method.rfind('.');
    const std::string_view interface = dot == std::string_view::npos ? method : method.substr(0, dot);
    const std::string_view member =
        dot == std::string_view::npos ? std::string_view() : method.substr(dot + 1);

    if (interface == interfaceName && member == "Run") {
        call.method = Method::Run;
    } else if (interface == interfaceName && member == "Version") {
        call.method = Method::Version;
    } else if (interface == kServiceInterface && member == "GetInfo") {
        call.method = Method::GetInfo;
    } else if (interface == kServiceInterface && member == "GetInterfaceDescription") {
        call.method = Method::GetInterfaceDescription;
    } else if (interface == interfaceName || interface == kServiceInterface) {
        return ErrorReply{serviceError("MethodNotFound"), singleton("method", method)};
    } else {
        return ErrorReply{serviceError("InterfaceNotFound"), singleton("interface", interface)};
    }

    switch (call.method) {
        case Method::Run:
            if (const Json::Member* extra = undeclaredParameter(parameters, {"batch"})) {
                return invalidParameter(extra->key);
            }
            call.batch = readBatch(Json::find(parameters, "batch"));
            break;
        case Method::Version:
        case Method::GetInfo:
            if (const Json::Member* extra = undeclaredParameter(parameters, {})) {
                return invalidParameter(extra->key);
            }
            break;
        case Method::GetInterfaceDescription: {
            if (const Json::Member* extra = undeclaredParameter(parameters, {"interface"})) {
                return invalidParameter(extra->key);
            }
            const Json::Value* name = Json::find(parameters, "interface");
            if (!name || !name->string()) return invalidParameter("interface");
            if (*name->string() != interfaceName && *name->string() != kServiceInterface) {
                return ErrorReply{serviceError("InterfaceNotFound"), singleton("interface", *name->string())};
            }
            call.interfaceArgument = *name->string();
            break;
        }
    }
    return call;
}

// Parses a message that must be a JSON object; nullopt with `reason` set otherwise.
std::optional<Json::Value> parseObject(std::string_view message, std::string& reason) {
    if (message.size() > kMaxMessageBytes) {
        reason = "message larger than " + std::to_string(kMaxMessageBytes) + " bytes";
        return std::nullopt;
    }
    auto parsed = Json::parse(message, kMaxNestingDepth, kMaxValues);
    if (const Json::ParseError* error = std::get_if<Json::ParseError>(&parsed)) {
        reason = "malformed JSON at byte " + std::to_string(error->offset) + ": " + error->what;
        return std::nullopt;
    }
    Json::Value value = std::move(std::get<Json::Value>(parsed));
    if (!value.object()) {
        reason = "message is not a JSON object";
        return std::nullopt;
    }
    return value;
}

// The parameters of a plain reply and whether it says "continues".
struct Parameters {
    Json::Object members;
    bool continues = false;
};

// Common part of the client-side reply decoders: the parameters object of a plain reply,
// or the ErrorReply / Fatal that the message is instead.
std::variant<Parameters, ErrorReply, Fatal> streamedReplyParameters(std::string_view message) {
    std::string reason;
    std::optional<Json::Value> reply = parseObject(message, reason);
    if (!reply) return Fatal{reason};
    const Json::Value* parameters = reply->find("parameters");
    if (parameters && !parameters->isNull() && !parameters->object()) {
        return Fatal{"reply parameters are not an object"};
    }
    if (const Json::Value* error = reply->find("error")) {
        if (!error->string()) return Fatal{"reply error is not a string"};
        return ErrorReply{*error->string(),
                          parameters && parameters->object() ? Json::serialise(*parameters) : "{}"};
    }
    Parameters out;
    if (const Json::Value* continues = reply->find("continues")) {
        if (!continues->boolean()) return Fatal{"reply \"continues\" is not a boolean"};
        out.continues = *continues->boolean();
    }
    if (parameters && !parameters->isNull()) out.members = *parameters->object();
    return out;
}

// The same for a call made without "more": a streamed reply is a fault.
std::variant<Json::Object, ErrorReply, Fatal> replyParameters(std::string_view message) {
    auto decoded = streamedReplyParameters(message);
    if (ErrorReply* e = std::get_if<ErrorReply>(&decoded)) return std::move(*e);
    if (Fatal* f = std::get_if<Fatal>(&decoded)) return std::move(*f);
    Parameters& parameters = std::get<Parameters>(decoded);
    if (parameters.continues) return Fatal{"unexpected streamed reply"};
    return std::move(parameters.members);
}

// A JSON number that is a non-negative integer below 2^64.
std::optional<std::uint64_t> count(const Json::Value& value) {
    const auto* number = std::get_if<Json::Number>(&value.v);
    if (!number) return std::nullopt;
    const std::string& text = number->text;
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::variant<RunReply, ErrorReply, Fatal> runReplyFrom(const Json::Object& parameters) {
    const Json::Value* success = Json::find(parameters, "success");
    if (!success || !success->boolean()) return Fatal{"Run reply without a boolean \"success\""};
    RunReply reply{*success->boolean(), std::nullopt, std::nullopt};
    const Json::Value* text = Json::find(parameters, "message");
    if (text && !text->isNull()) {
        if (!text->string()) return Fatal{"Run reply \"message\" is not a string"};
        reply.message = *text->string();
    }
    if (const Json::Value* index = Json::find(parameters, "index"); index && !index->isNull()) {
        const std::optional<std::uint64_t> n = count(*index);
        if (!n || *n > SIZE_MAX || reply.success)
            return Fatal{"Run reply \"index\" is not a failed operation"};
        reply.failed = static_cast<std::size_t>(*n);
    }
    // Success always comes without a message and failure always with one.
    if (reply.success == reply.message.has_value())
        return Fatal{"Run reply pairs success and message wrongly"};
    return reply;
}

std::variant<RunProgress, Fatal> runProgressFrom(const Json::Object& parameters) {
    RunProgress progress;
    bool hasIndex = false;
    bool hasKind = false;
    for (const Json::Member& m : parameters) {
        if (m.key == "kind") {
            if (!m.value.string()) return Fatal{"progress reply \"kind\" is not a string"};
            progress.kind = *m.value.string();
            hasKind = true;
            continue;
        }
        if (m.key == "phase") {
            if (!m.value.string()) return Fatal{"progress reply \"phase\" is not a string"};
            progress.phase = *m.value.string();
            continue;
        }
        std::uint64_t* field = m.key == "entriesDone"    ? &progress.entriesDone
                               : m.key == "entriesTotal" ? &progress.entriesTotal
                               : m.key == "bytesDone"    ? &progress.bytesDone
                               : m.key == "bytesTotal"   ? &progress.bytesTotal
                                                         : nullptr;
        const std::optional<std::uint64_t> n = count(m.value);
        if (m.key == "index") {
            if (!n || *n > SIZE_MAX) return Fatal{"progress reply \"index\" is not a count"};
            progress.index = static_cast<std::size_t>(*n);
            hasIndex = true;
        } else if (!field) {
            return Fatal{"progress reply with the unknown member \"" + m.key + "\""};
        } else if (!n) {
            return Fatal{"progress reply \"" + m.key + "\" is not a count"};
        } else {
            *field = *n;
        }
    }
    if (!hasIndex || !hasKind) return Fatal{"progress reply without \"index\" and \"kind\""};
    return progress;
}

void appendCount(std::string& out, std::string_view key, std::uint64_t n) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(n);
}

std::string encodeReply(std::string_view parametersJson) {
    std::string out = "{\"parameters\":";
    out += parametersJson;
    out += '}';
    return out;
}

}  // namespace

Decoded decodeCall(std::string_view message, std::string_view interfaceName) {
    std::string reason;
    std::optional<Json::Value> request = parseObject(message, reason);
    if (!request) return Fatal{reason};
    const Json::Value* method = request->find("method");
    if (!method || !method->string()) return Fatal{"call has no string \"method\""};

    Call call{Method::Run, false, false, std::nullopt, {}};
    bool upgrade = false;
    if (!readFlag(*request, "oneway", call.oneway)) return invalidParameter("oneway");
    if (!readFlag(*request, "more", call.more)) return invalidParameter("more");
    if (!readFlag(*request, "upgrade", upgrade)) return invalidParameter("upgrade");
    // No method of ours hands the connection over to another protocol.
    if (upgrade) return invalidParameter("upgrade");

    Json::Object noParameters;
    Json::Value* parameters = request->find("parameters");
    if (parameters && !parameters->isNull() && !parameters->object()) return invalidParameter("parameters");
    auto* members = parameters ? std::get_if<Json::Object>(&parameters->v) : nullptr;
    return decodeMethod(std::move(call), members ? *members : noParameters, *method->string(), interfaceName);
}

std::string interfaceDescription(std::string_view interfaceName) {
    if (interfaceName == kServiceInterface) return std::string(kServiceDescription);
    std::string text = "interface ";
    text += interfaceName;
    text +=
        "\n"
        "# Runs the batch and answers once with success, or with false and a message. Called\n"
        "# with \"more\", it first streams replies with \"continues\" while the batch executes,\n"
        "# each holding only the index and kind of the operation in progress and the counts\n"
        "# known so far (a total of an unknown count is left out), and the phase of an\n"
        "# operation that names one: \"copy\", \"sync\" (writing the copy to disk) or\n"
        "# \"remove-source\" (a move across file systems). Its last reply then names, for a\n"
        "# batch that failed in execution, the operation that failed by its index: those\n"
        "# before it were done, those after it did not run.\n"
        "method Run(batch: [][]string) -> (\n"
        "  success: ?bool,\n"
        "  message: ?string,\n"
        "  index: ?int,\n"
        "  kind: ?string,\n"
        "  entriesDone: ?int,\n"
        "  entriesTotal: ?int,\n"
        "  bytesDone: ?int,\n"
        "  bytesTotal: ?int,\n"
        "  phase: ?string\n"
        ")\n"
        "method Version() -> (version: string)\n";
    return text;
}

std::string encodeRunReply(bool success, const std::optional<std::string>& message,
                           std::optional<std::size_t> failed) {
    std::string parameters = success ? "{\"success\":true" : "{\"success\":false";
    if (message) {
        parameters += ",\"message\":";
        Json::appendString(parameters, *message);
    }
    if (failed) parameters += ",\"index\":" + std::to_string(*failed);
    parameters += '}';
    return encodeReply(parameters);
}

std::string encodeRunProgress(const RunProgress& progress) {
    std::string out = "{\"parameters\":{\"index\":" + std::to_string(progress.index) + ",\"kind\":";
    Json::appendString(out, progress.kind);
    if (progress.entriesDone != 0 || progress.entriesTotal != 0)
        appendCount(out, "entriesDone", progress.entriesDone);
    if (progress.entriesTotal != 0) appendCount(out, "entriesTotal", progress.entriesTotal);
    if (progress.bytesDone != 0 || progress.bytesTotal != 0)
        appendCount(out, "bytesDone", progress.bytesDone);
    if (progress.bytesTotal != 0) appendCount(out, "bytesTotal", progress.bytesTotal);
    if (!progress.phase.empty()) {
        out += ",\"phase\":";
        Json::appendString(out, progress.phase);
    }
    out += "},\"continues\":true}";
    return out;
}

std::string encodeVersionReply(std::string_view version) {
    return encodeReply(singleton("version", version));
}

std::string encodeGetInfo(std::string_view interfaceName) {
    std::string parameters = "{\"vendor\":" + Json::quote(kVendor);
    parameters += ",\"product\":" + Json::quote(interfaceName);
    parameters += ",\"version\":" + Json::quote(HelperShared::HelperIDs::version);
    parameters += ",\"url\":" + Json::quote(kUrl);
    parameters +=
        ",\"interfaces\":[" + Json::quote(kServiceInterface) + "," + Json::quote(interfaceName) + "]}";
    return encodeReply(parameters);
}

std::string encodeInterfaceDescription(std::string_view description) {
    return encodeReply(singleton("description", description));
}

std::string encodeError(const ErrorReply& error) {
    std::string out = "{\"error\":" + Json::quote(error.error);
    out += ",\"parameters\":";
    out += error.parametersJson.empty() ? "{}" : error.parametersJson;
    out += '}';
    return out;
}

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = Json::utf8SequenceLength(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string encodeRunCall(std::string_view interfaceName, const KolvaneHelperProtocol::Batch& batch,
                          bool more) {
    std::string out = "{\"method\":";
    Json::appendString(out, std::string(interfaceName) + ".Run");
    if (more) out += ",\"more\":true";
    out += ",\"parameters\":{\"batch\":[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (std::size_t j = 0; j < batch[i].size(); ++j) {
            if (j) out += ',';
            Json::appendString(out, batch[i][j]);
        }
        out += ']';
    }
    out += "]}}";
    return out;
}

std::string encodeVersionCall(std::string_view interfaceName) {
    return "{\"method\":" + Json::quote(std::string(interfaceName) + ".Version") + "}";
}

std::variant<RunReply, ErrorReply, Fatal> decodeRunReply(std::string_view message) {
    auto decoded = replyParameters(message);
    if (ErrorReply* e = std::get_if<ErrorReply>(&decoded)) return std::move(*e);
    if (Fatal* f = std::get_if<Fatal>(&decoded)) return std::move(*f);
    return runReplyFrom(std::get<Json::Object>(decoded));
}

std::variant<RunProgress, RunReply, ErrorReply, Fatal> decodeRunStream(std::string_view message) {
    auto decoded = streamedReplyParameters(message);
    if (ErrorReply* e = std::get_if<ErrorReply>(&decoded)) return std::move(*e);
    if (Fatal* f = std::get_if<Fatal>(&decoded)) return std::move(*f);
    const Parameters& parameters = std::get<Parameters>(decoded);
    if (parameters.continues) {
        auto progress = runProgressFrom(parameters.members);
        if (Fatal* f = std::get_if<Fatal>(&progress)) return std::move(*f);
        return std::get<RunProgress>(progress);
    }
    auto reply = runReplyFrom(parameters.members);
    if (Fatal* f = std::get_if<Fatal>(&reply)) return std::move(*f);
    return std::get<RunReply>(reply);
}

std::variant<VersionReply, ErrorReply, Fatal> decodeVersionReply(std::string_view message) {
    auto decoded = replyParameters(message);
    if (ErrorReply* e = std::get_if<ErrorReply>(&decoded)) return std::move(*e);
    if (Fatal* f = std::get_if<Fatal>(&decoded)) return std::move(*f);
    const Json::Value* version = Json::find(std::get<Json::Object>(decoded), "version");
    if (!version || !version->string()) return Fatal{"Version reply without a string \"version\""};
    return VersionReply{*version->string()};
}

}  // namespace Varlink
