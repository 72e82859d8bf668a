// The Varlink codec: call decoding as a table of message -> expected decoding, reply
// encoders checked by decoding them again, and the client's reply decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.h"
#include "Varlink/Varlink.h"

namespace {

using Batch = HelperShared::KolvaneHelperProtocol::Batch;
using namespace std::string_literals;

constexpr std::string_view kIf = "com.kolvane.desktop.helper";

// A compact, comparable rendering of a decoding, so that table rows read as text.
std::string describe(const Varlink::Decoded& decoded) {
    if (std::holds_alternative<Varlink::Fatal>(decoded)) return "fatal";
    if (const auto* error = std::get_if<Varlink::ErrorReply>(&decoded)) {
        return "error " + error->error + " " + error->parametersJson;
    }
    const auto& call = std::get<Varlink::Call>(decoded);
    std::string out;
    switch (call.method) {
        case Varlink::Method::Run:
            out = "Run";
            break;
        case Varlink::Method::Version:
            out = "Version";
            break;
        case Varlink::Method::GetInfo:
            out = "GetInfo";
            break;
        case Varlink::Method::GetInterfaceDescription:
            out = "GetInterfaceDescription " + call.interfaceArgument;
            break;
    }
    if (call.oneway) out += " oneway";
    if (call.more) out += " more";
    if (call.method == Varlink::Method::Run) {
        if (!call.batch) return out + " nobatch";
        std::string batch = " [";
        for (const auto& op : *call.batch) {
            batch += "[";
            for (const auto& s : op) batch += "<" + s + ">";
            batch += "]";
        }
        out += batch + "]";
    }
    return out;
}

std::string nested(std::size_t depth) {
    // {"method":"<if>.Run","parameters":{"batch":[[ ... ]]}} puts `depth` arrays inside the batch.
    return R"({"method":"com.kolvane.desktop.helper.Run","parameters":{"batch":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
}

TEST(VarlinkDecodeCall, Table) {
    const std::string run = R"({"method":"com.kolvane.desktop.helper.Run")";
    const std::string svc = R"({"method":"org.varlink.service.)";
    const std::string invalid = "error org.varlink.service.InvalidParameter ";
    struct Row {
        std::string message;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // The calls of the interface.
        {run + R"(,"parameters":{"batch":[["move","/a/A.app","/Applications/A.app"]]}})",
         "Run [[<move></a/A.app></Applications/A.app>]]"},
        {run + R"(,"parameters":{"batch":[["chown","/A.app"],["touch","/A.app"]]}})",
         "Run [[<chown></A.app>][<touch></A.app>]]"},
        {run + R"(,"parameters":{"batch":[]}})", "Run []"},
        {run + R"(,"parameters":{"batch":[[]]}})", "Run [[]]"},
        {R"({"method":"com.kolvane.desktop.helper.Version"})", "Version"},
        {R"( { "method" : "com.kolvane.desktop.helper.Version" , "parameters" : { } } )", "Version"},
        {svc + R"(GetInfo"})", "GetInfo"},
        {svc + R"(GetInterfaceDescription","parameters":{"interface":"com.kolvane.desktop.helper"}})",
         "GetInterfaceDescription com.kolvane.desktop.helper"},
        {svc + R"(GetInterfaceDescription","parameters":{"interface":"org.varlink.service"}})",
         "GetInterfaceDescription org.varlink.service"},
        // Unknown interfaces and methods, and a bad GetInterfaceDescription argument.
        {svc + R"(GetInterfaceDescription","parameters":{"interface":"org.example.other"}})",
         R"(error org.varlink.service.InterfaceNotFound {"interface":"org.example.other"})"},
        {svc + R"(GetInterfaceDescription"})", invalid + R"({"parameter":"interface"})"},
        {svc + R"(GetInterfaceDescription","parameters":{"interface":7}})",
         invalid + R"({"parameter":"interface"})"},
        {R"({"method":"org.example.Thing.Run"})",
         R"(error org.varlink.service.InterfaceNotFound {"interface":"org.example.Thing"})"},
        {R"({"method":"com.kolvane.desktop.Run"})",
         R"(error org.varlink.service.InterfaceNotFound {"interface":"com.kolvane.desktop"})"},
        {R"({"method":"Run"})", R"(error org.varlink.service.InterfaceNotFound {"interface":"Run"})"},
        {R"({"method":"com.kolvane.desktop.helper.run"})",
         R"(error org.varlink.service.MethodNotFound {"method":"com.kolvane.desktop.helper.run"})"},
        {R"({"method":"com.kolvane.desktop.helper.Delete"})",
         R"(error org.varlink.service.MethodNotFound {"method":"com.kolvane.desktop.helper.Delete"})"},
        {svc + R"(Shutdown"})",
         R"(error org.varlink.service.MethodNotFound {"method":"org.varlink.service.Shutdown"})"},
        // Batches that are not [][]string reach the service as undecodable.
        {run + "}", "Run nobatch"},
        {run + R"(,"parameters":{}})", "Run nobatch"},
        {run + R"(,"parameters":{"batch":null}})", "Run nobatch"},
        {run + R"(,"parameters":{"batch":"move"}})", "Run nobatch"},
        {run + R"(,"parameters":{"batch":["move","/a","/b"]}})", "Run nobatch"},
        {run + R"(,"parameters":{"batch":[["touch",1]]}})", "Run nobatch"},
        {run + R"(,"parameters":{"batch":[["touch",null]]}})", "Run nobatch"},
        {run + R"(,"parameters":{"batch":[["touch",["/A.app"]]]}})", "Run nobatch"},
        {run + R"(,"parameters":{"batch":[["touch","/A.app"],{"0":"touch"}]}})", "Run nobatch"},
        // Strings are decoded exactly: escapes, surrogate pairs, and an escaped NUL kept in place.
        {run + R"(,"parameters":{"batch":[["touch","/a\u0000b.app"]]}})", "Run [[<touch></a\0b.app>]]"s},
        {run + R"(,"parameters":{"batch":[["touch","/\u00e9\ud83d\ude00\"\\\/\n.app"]]}})",
         "Run [[<touch></\xC3\xA9\xF0\x9F\x98\x80\"\\/\n.app>]]"},
        {run + R"(,"parameters":{"batch":[["touch","/é.app"]]}})", "Run [[<touch></é.app>]]"},
        // The parameters member and the flags.
        {run + R"(,"parameters":null})", "Run nobatch"},
        {run + R"(,"parameters":[]})", invalid + R"({"parameter":"parameters"})"},
        {run + R"(,"parameters":"batch"})", invalid + R"({"parameter":"parameters"})"},
        {run + R"(,"parameters":{"batch":[],"force":true}})", invalid + R"({"parameter":"force"})"},
        {run + R"(,"parameters":{"Batch":[]}})", invalid + R"({"parameter":"Batch"})"},
        {R"({"method":"com.kolvane.desktop.helper.Version","parameters":{"x":1}})",
         invalid + R"({"parameter":"x"})"},
        {run + R"(,"oneway":true,"parameters":{"batch":[]}})", "Run oneway []"},
        {run + R"(,"oneway":false,"more":true,"parameters":{"batch":[]}})", "Run more []"},
        {R"({"method":"com.kolvane.desktop.helper.Version","more":true})", "Version more"},
        {run + R"(,"oneway":1,"parameters":{"batch":[]}})", invalid + R"({"parameter":"oneway"})"},
        {run + R"(,"more":"yes","parameters":{"batch":[]}})", invalid + R"({"parameter":"more"})"},
        {run + R"(,"upgrade":true,"parameters":{"batch":[]}})", invalid + R"({"parameter":"upgrade"})"},
        {run + R"(,"upgrade":false,"parameters":{"batch":[]}})", "Run []"},
        {run + R"(,"future":{"x":[1,2.5e-3,-0]},"parameters":{"batch":[]}})", "Run []"},
        // Not a JSON object with a string "method": the connection ends.
        {"", "fatal"},
        {"[]", "fatal"},
        {R"("method")", "fatal"},
        {"{}", "fatal"},
        {R"({"method":null})", "fatal"},
        {R"({"method":["com.kolvane.desktop.helper.Version"]})", "fatal"},
        {R"({"method":"com.kolvane.desktop.helper.Version"} {})", "fatal"},
        {R"({"method":"com.kolvane.desktop.helper.Version"}x)", "fatal"},
        {R"({"method":"com.kolvane.desktop.helper.Version",})", "fatal"},
        {R"({"method":'com.kolvane.desktop.helper.Version'})", "fatal"},
        {R"({method:"com.kolvane.desktop.helper.Version"})", "fatal"},
        {R"({"method":"com.kolvane.desktop.helper.Version")", "fatal"},
        {"{\"method\":\"com.kolvane.desktop.helper.Version\"}\0"s, "fatal"},
        {run + R"(,"parameters":{"batch":[["touch","/a	b.app"]]}})", "fatal"},  // raw tab
        {run + R"(,"parameters":{"batch":[["touch","\x"]]}})", "fatal"},
        {run + R"(,"parameters":{"batch":[["touch","\u12"]]}})", "fatal"},
        {run + R"(,"parameters":{"batch":[[01]]}})", "fatal"},
        {run + R"(,"parameters":{"batch":[[1.]]}})", "fatal"},
        {run + R"(,"parameters":{"batch":[[tru]]}})", "fatal"},
        {run + R"(,"parameters":{"batch":[[NaN]]}})", "fatal"},
        // A duplicate key anywhere, so no two readers can disagree about the call.
        {R"({"method":"com.kolvane.desktop.helper.Version","method":"com.kolvane.desktop.helper.Run"})",
         "fatal"},
        {run + R"(,"parameters":{"batch":[],"batch":[["touch","/A.app"]]}})", "fatal"},
        {run + R"(,"oneway":true,"oneway":false,"parameters":{"batch":[]}})", "fatal"},
        // Lone surrogates in escapes.
        {run + R"(,"parameters":{"batch":[["touch","\ud800"]]}})", "fatal"},
        {run + R"(,"parameters":{"batch":[["touch","\ud800\u0041"]]}})", "fatal"},
        {run + R"(,"parameters":{"batch":[["touch","\udc00\ud800"]]}})", "fatal"},
        // Invalid UTF-8: a lone continuation byte, truncated sequences, overlongs, encoded
        // surrogates, past U+10FFFF, and bytes that never occur.
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\x80.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xC3.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xE2\x86.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xC0\xAF.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xE0\x80\xAF.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xF0\x80\x80\xAF.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xED\xA0\x80.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xF4\x90\x80\x80.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xFF.app\"]]}}", "fatal"},
        {run + ",\"parameters\":{\"batch\":[[\"touch\",\"/\xF5\x80\x80\x80.app\"]]}}", "fatal"},
        {"\xEF\xBB\xBF{\"method\":\"com.kolvane.desktop.helper.Version\"}", "fatal"},  // byte-order mark
        // Boundary code points are valid.
        {run + ",\"parameters\":{\"batch\":[[\"\xF4\x8F\xBF\xBF\xEE\x80\x80\xED\x9F\xBF\"]]}}",
         "Run [[<\xF4\x8F\xBF\xBF\xEE\x80\x80\xED\x9F\xBF>]]"},
        // Nesting: the call object, parameters and batch take three levels of kMaxNestingDepth.
        {nested(Varlink::kMaxNestingDepth - 2), "Run nobatch"},
        {nested(Varlink::kMaxNestingDepth - 1), "fatal"},
        {nested(100000), "fatal"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, describe(Varlink::decodeCall(row.message, kIf))) << row.message;
    }
}

TEST(VarlinkDecodeCall, SizeLimit) {
    const std::string head =
        R"({"method":"com.kolvane.desktop.helper.Run","parameters":{"batch":[["touch",")";
    const std::string tail = R"("]]}})";
    std::string fits = head + std::string(Varlink::kMaxMessageBytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(Varlink::kMaxMessageBytes, fits.size());
    EXPECT_TRUE(std::holds_alternative<Varlink::Call>(Varlink::decodeCall(fits, kIf)));
    fits.insert(head.size(), "a");
    EXPECT_TRUE(std::holds_alternative<Varlink::Fatal>(Varlink::decodeCall(fits, kIf)));
}

// Every array, object, string, number and literal counts: the call, its method, parameters
// and batch are four, each operation one more than its strings.
TEST(VarlinkDecodeCall, ValueLimit) {
    const HelperShared::KolvaneHelperProtocol::Batch fits((Varlink::kMaxValues - 4) / 2, {"touch"});
    const Varlink::Decoded decoded = Varlink::decodeCall(Varlink::encodeRunCall(kIf, fits), kIf);
    ASSERT_TRUE(std::holds_alternative<Varlink::Call>(decoded));
    EXPECT_EQ(fits, std::get<Varlink::Call>(decoded).batch);
    HelperShared::KolvaneHelperProtocol::Batch over = fits;
    over.back().push_back("");
    EXPECT_TRUE(
        std::holds_alternative<Varlink::Fatal>(Varlink::decodeCall(Varlink::encodeRunCall(kIf, over), kIf)));
}

TEST(VarlinkEncode, RepliesAreExact) {
    EXPECT_EQ(R"({"parameters":{"success":true}})", Varlink::encodeRunReply(true, std::nullopt));
    EXPECT_EQ("{\"parameters\":{\"success\":false,\"message\":\"看不懂的请求\"}}",
              Varlink::encodeRunReply(false, "看不懂的请求"));
    EXPECT_EQ(R"({"parameters":{"success":false,"message":"a\"b\\c\nd\u0001\u0000e"}})",
              Varlink::encodeRunReply(false, "a\"b\\c\nd\x01\0e"s));
    EXPECT_EQ(R"({"parameters":{"version":"1"}})", Varlink::encodeVersionReply("1"));
    EXPECT_EQ(R"({"error":"org.varlink.service.MethodNotFound","parameters":{"method":"x.Y"}})",
              Varlink::encodeError({"org.varlink.service.MethodNotFound", R"({"method":"x.Y"})"}));
    EXPECT_EQ(R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})",
              Varlink::encodeError({"org.varlink.service.PermissionDenied", ""}));
    EXPECT_EQ(
        R"({"parameters":{"vendor":"Kolvane","product":"com.kolvane.desktop.helper","version":"1","url":"https://kolvane.com/","interfaces":["org.varlink.service","com.kolvane.desktop.helper"]}})",
        Varlink::encodeGetInfo(kIf));
    // Progress replies share Run's reply type, so every member of it is optional; the last
    // reply still always carries "success".
    const std::string description = Varlink::interfaceDescription(kIf);
    EXPECT_EQ(0u, description.find("interface com.kolvane.desktop.helper\n")) << description;
    EXPECT_NE(std::string::npos,
              description.find("\nmethod Run(batch: [][]string) -> (\n"
                               "  success: ?bool,\n  message: ?string,\n  index: ?int,\n  kind: ?string,\n"
                               "  entriesDone: ?int,\n  entriesTotal: ?int,\n  bytesDone: ?int,\n"
                               "  bytesTotal: ?int,\n  phase: ?string\n)\n"))
        << description;
    EXPECT_NE(std::string::npos, description.find("\nmethod Version() -> (version: string)\n"))
        << description;
    const std::string service = Varlink::interfaceDescription("org.varlink.service");
    EXPECT_NE(std::string::npos, service.find("\ninterface org.varlink.service\n"));
    EXPECT_NE(std::string::npos,
              service.find("\nmethod GetInterfaceDescription(interface: string) -> (description: string)\n"));
    EXPECT_EQ(R"({"parameters":{"description":"interface a.b\nmethod X() -> ()\n"}})",
              Varlink::encodeInterfaceDescription("interface a.b\nmethod X() -> ()\n"));
}

TEST(VarlinkEncode, ProgressRepliesCarryOnlyWhatIsKnown) {
    using Progress = Varlink::RunProgress;
    struct Row {
        Progress progress;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {{0, "touch", 0, 0, 0, 0}, R"({"parameters":{"index":0,"kind":"touch"},"continues":true})"},
        {{1, "chown", 1500, 0, 0, 0},
         R"({"parameters":{"index":1,"kind":"chown","entriesDone":1500},"continues":true})"},
        {{2, "move", 0, 100000, 0, 1073741824},
         R"({"parameters":{"index":2,"kind":"move","entriesDone":0,"entriesTotal":100000,"bytesDone":0,)"
         R"("bytesTotal":1073741824},"continues":true})"},
        {{3, "move", 7, 9, 18446744073709551615u, 18446744073709551615u},
         R"({"parameters":{"index":3,"kind":"move","entriesDone":7,"entriesTotal":9,)"
         R"("bytesDone":18446744073709551615,"bytesTotal":18446744073709551615},"continues":true})"},
        {{0, "move", 9, 9, 4096, 4096, "sync"},
         R"({"parameters":{"index":0,"kind":"move","entriesDone":9,"entriesTotal":9,"bytesDone":4096,)"
         R"("bytesTotal":4096,"phase":"sync"},"continues":true})"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, Varlink::encodeRunProgress(row.progress));
        const auto decoded = Varlink::decodeRunStream(row.expected);
        ASSERT_TRUE(std::holds_alternative<Progress>(decoded)) << row.expected;
        EXPECT_EQ(row.progress, std::get<Progress>(decoded));
    }
}

TEST(VarlinkEncode, InvalidUtf8BecomesReplacementCharacter) {
    // A message carrying bytes that are not UTF-8 (an OS description in another locale, say)
    // must still be sent as valid JSON.
    const std::string reply = Varlink::encodeRunReply(false, "bad \xFF\xC3( \xED\xA0\x80 end");
    const auto decoded = Varlink::decodeRunReply(reply);
    const auto* run = std::get_if<Varlink::RunReply>(&decoded);
    ASSERT_NE(nullptr, run) << reply;
    EXPECT_EQ("bad \xEF\xBF\xBD\xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end", run->message);
}

TEST(VarlinkEncode, IsValidUtf8) {
    EXPECT_TRUE(Varlink::isValidUtf8(""));
    EXPECT_TRUE(Varlink::isValidUtf8("/「应用程序」/😀.app\0"s));
    for (const char* bad : {"\xE9", "a\xC3", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(Varlink::isValidUtf8(bad)) << bad;
    }
}

TEST(VarlinkEncode, RunCallRoundTrips) {
    const std::vector<Batch> batches = {
        {},
        {{}},
        {{"move", "/private/var/folders/xy/T/New.app", "/Applications/New.app"},
         {"chown", "/Applications/New.app"},
         {"touch", "/Applications/New.app"}},
        {{"touch", "/a\0b\x01\x1f\"\\/\t.app"s}, {"touch", "/「应用程序」→😀.app"}, {""}},
    };
    for (const Batch& batch : batches) {
        const std::string message = Varlink::encodeRunCall(kIf, batch);
        const Varlink::Decoded decoded = Varlink::decodeCall(message, kIf);
        const auto* call = std::get_if<Varlink::Call>(&decoded);
        ASSERT_NE(nullptr, call) << message;
        EXPECT_EQ(Varlink::Method::Run, call->method);
        EXPECT_EQ(batch, call->batch) << message;
        EXPECT_EQ(std::string::npos, message.find('\0')) << "a NUL would end the frame";
        const Varlink::Decoded streamed = Varlink::decodeCall(Varlink::encodeRunCall(kIf, batch, true), kIf);
        ASSERT_TRUE(std::holds_alternative<Varlink::Call>(streamed));
        EXPECT_TRUE(std::get<Varlink::Call>(streamed).more);
        EXPECT_EQ(batch, std::get<Varlink::Call>(streamed).batch);
        EXPECT_FALSE(call->more);
    }
    EXPECT_EQ("Version", describe(Varlink::decodeCall(Varlink::encodeVersionCall(kIf), kIf)));
}

TEST(VarlinkDecodeReply, Table) {
    struct Row {
        std::string message;
        std::string expected;
    };
    const auto describeRun = [](const std::string& message) -> std::string {
        const auto decoded = Varlink::decodeRunReply(message);
        if (std::holds_alternative<Varlink::Fatal>(decoded)) return "fatal";
        if (const auto* e = std::get_if<Varlink::ErrorReply>(&decoded))
            return "error " + e->error + " " + e->parametersJson;
        const auto& run = std::get<Varlink::RunReply>(decoded);
        return run.success ? "success" : "failure " + *run.message;
    };
    const std::vector<Row> rows = {
        {R"({"parameters":{"success":true}})", "success"},
        {R"({"parameters":{"success":true,"message":null}})", "success"},
        {R"({"parameters":{"success":false,"message":"目标已存在：/Applications/A.app"}})",
         "failure 目标已存在：/Applications/A.app"},
        {R"({"parameters":{"success":false,"message":""}})", "failure "},
        {R"({"error":"org.varlink.service.PermissionDenied","parameters":{}})",
         "error org.varlink.service.PermissionDenied {}"},
        {R"({"error":"org.varlink.service.PermissionDenied"})",
         "error org.varlink.service.PermissionDenied {}"},
        {R"({"error":"org.varlink.service.InvalidParameter","parameters":{"parameter":"x"}})",
         R"(error org.varlink.service.InvalidParameter {"parameter":"x"})"},
        {R"({"parameters":{"success":true},"continues":false})", "success"},
        {R"({"parameters":{"success":true},"continues":true})", "fatal"},
        {R"({"parameters":{"success":false}})", "fatal"},
        {R"({"parameters":{"success":true,"message":"x"}})", "fatal"},
        {R"({"parameters":{"success":"true"}})", "fatal"},
        {R"({"parameters":{"success":false,"message":5}})", "fatal"},
        {R"({"parameters":{}})", "fatal"},
        {R"({"parameters":[]})", "fatal"},
        {R"({"error":5})", "fatal"},
        {R"({"parameters":{"success":true})", "fatal"},
        {"", "fatal"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.expected, describeRun(row.message)) << row.message;

    // The replies to a Run called with "more": progress replies, then the last one as above.
    const auto describeStream = [](const std::string& message) -> std::string {
        const auto decoded = Varlink::decodeRunStream(message);
        if (std::holds_alternative<Varlink::Fatal>(decoded)) return "fatal";
        if (const auto* e = std::get_if<Varlink::ErrorReply>(&decoded)) return "error " + e->error;
        if (const auto* run = std::get_if<Varlink::RunReply>(&decoded))
            return run->success ? "success"
                                : "failure " + *run->message +
                                      (run->failed ? " at " + std::to_string(*run->failed) : "");
        const auto& p = std::get<Varlink::RunProgress>(decoded);
        return "progress " + std::to_string(p.index) + " " + p.kind + " " + std::to_string(p.entriesDone) +
               "/" + std::to_string(p.entriesTotal) + " " + std::to_string(p.bytesDone) + "/" +
               std::to_string(p.bytesTotal);
    };
    const std::string progress = R"({"continues":true,"parameters":{"index":1,"kind":"move")";
    const std::vector<Row> streamRows = {
        {R"({"parameters":{"success":true}})", "success"},
        {R"({"parameters":{"success":true},"continues":false})", "success"},
        {R"({"parameters":{"success":false,"message":"x"}})", "failure x"},
        // The last reply of a batch that failed in execution names the operation.
        {R"({"parameters":{"success":false,"message":"x","index":2}})", "failure x at 2"},
        {R"({"parameters":{"success":false,"message":"x","index":null}})", "failure x"},
        {R"({"parameters":{"success":true,"index":0}})", "fatal"},
        {R"({"parameters":{"success":false,"message":"x","index":-1}})", "fatal"},
        {R"({"parameters":{"success":false,"message":"x","index":"1"}})", "fatal"},
        {R"({"error":"org.varlink.service.PermissionDenied"})", "error org.varlink.service.PermissionDenied"},
        {progress + "}}", "progress 1 move 0/0 0/0"},
        {progress + R"(,"entriesDone":5,"bytesDone":6,"bytesTotal":7}})", "progress 1 move 5/0 6/7"},
        {progress + R"(,"bytesTotal":18446744073709551616}})", "fatal"},  // 2^64
        {progress + R"(,"bytesDone":-1}})", "fatal"},
        {progress + R"(,"bytesDone":1.5}})", "fatal"},
        {progress + R"(,"bytesDone":1e3}})", "fatal"},
        {progress + R"(,"bytesDone":"1"}})", "fatal"},
        {progress + R"(,"success":true}})", "fatal"},  // a progress reply carries nothing else
        {progress + R"(,"eta":3}})", "fatal"},
        {R"({"continues":true,"parameters":{"kind":"move"}})", "fatal"},
        {R"({"continues":true,"parameters":{"index":0,"kind":1}})", "fatal"},
        {R"({"continues":true,"parameters":{"index":0}})", "fatal"},
        {R"({"continues":true})", "fatal"},
        {R"({"continues":1,"parameters":{"success":true}})", "fatal"},
        {R"({"parameters":{"index":0,"kind":"move"}})", "fatal"},  // the last reply must be an answer
    };
    for (const Row& row : streamRows) EXPECT_EQ(row.expected, describeStream(row.message)) << row.message;

    const auto version = Varlink::decodeVersionReply(R"({"parameters":{"version":"1"}})");
    ASSERT_TRUE(std::holds_alternative<Varlink::VersionReply>(version));
    EXPECT_EQ("1", std::get<Varlink::VersionReply>(version).version);
    EXPECT_TRUE(std::holds_alternative<Varlink::Fatal>(
        Varlink::decodeVersionReply(R"({"parameters":{"version":1}})")));
    EXPECT_TRUE(std::holds_alternative<Varlink::ErrorReply>(Varlink::decodeVersionReply(
        R"({"error":"org.varlink.service.MethodNotFound","parameters":{"method":"a.B"}})")));
}

TEST(Json, SerialiseRoundTrips) {
    for (const std::string text : {R"({"a":[1,-2.5e+10,true,false,null,"x\u0000y"],"b":{"c":{}},"d":[]})",
                                   R"([0,-0,1E5,0.5e-1])", R"("\ud83d\ude00")", "7"}) {
        auto first = Varlink::Json::parse(text, Varlink::kMaxNestingDepth);
        ASSERT_TRUE(std::holds_alternative<Varlink::Json::Value>(first)) << text;
        const std::string compact = Varlink::Json::serialise(std::get<Varlink::Json::Value>(first));
        auto second = Varlink::Json::parse(compact, Varlink::kMaxNestingDepth);
        ASSERT_TRUE(std::holds_alternative<Varlink::Json::Value>(second)) << compact;
        EXPECT_EQ(std::get<Varlink::Json::Value>(first), std::get<Varlink::Json::Value>(second)) << compact;
    }
}

}  // namespace
