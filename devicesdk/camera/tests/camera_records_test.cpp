/*
 * Builds camera records, turns them into JSON text through the converters and checks the text in
 * two ways. Each result is compared with an exact expected string, spaces and key order included,
 * and then handed to a Python script through a temporary file to prove that a real JSON reader
 * accepts it. The script's answer is one line per text, in the order written, so results are
 * matched to cases by index. Small builder functions supply the records, and the main table of
 * cases takes its texts from the converters while it is being built.
 */
#include "CameraRecords.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace Pelix;

namespace {

// Python's json reads each text back; one canonical line per text.
std::vector<std::string> ParsedByPython(const std::vector<std::string>& texts) {
    // An unset and an empty TMPDIR both fall back to /tmp. The process id in the file name keeps
    // test runs going on at the same time from overwriting each other's input.
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/camera_json_" +
                       std::to_string(getpid()) + ".txt";
    {
        // The inner block closes the stream, and so flushes it, before the script starts to read.
        // The file holds one text per line: a raw newline inside a text would split it in two,
        // which the callers notice when they compare the counts.
        std::ofstream out(path, std::ios::binary);
        for (const std::string& t : texts) out << t << '\n';
    }
    std::string cmd = std::string("python3 ") + CAMERA_JSON_CHECK + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    char buf[8192];
    std::string line;
    // fgets hands over at most 8191 characters at a time, so a longer line comes in pieces and is
    // gathered until its newline arrives. If popen fails the loop is skipped and the result is
    // empty.
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    if (p != nullptr) pclose(p);
    unlink(path.c_str());
    return lines;
}

CameraAbility Ability(std::vector<CameraFpsRange> fps, std::vector<CameraSize> sizes) {
    CameraAbility a;
    a.supportFpsRange = std::move(fps);
    a.supportSizes = std::move(sizes);
    return a;
}

FrameCameraAbility Frame(std::vector<CameraFpsRange> fps, std::vector<CameraSize> sizes,
                         std::vector<CameraFrameType> formats) {
    FrameCameraAbility f;
    // Assigning through a reference to the base class fills just the inherited fps ranges and
    // sizes; the formats belong to the derived type and are set separately.
    static_cast<CameraAbility&>(f) = Ability(std::move(fps), std::move(sizes));
    f.supportFormats = std::move(formats);
    return f;
}

CameraInfoItem FrameCamera() {
    CameraInfoItem item;
    item.id = "0";
    item.hasFrameAbility = true;
    item.frameAbility = Frame({{15, 30}}, {{1280, 720}, {640, 480}}, {CAMERA_FRAME_TYPE_NV21});
    return item;
}

// The exact text for FrameCamera(). An empty extendInfos is still written as {}, whereas a stream
// ability that was not set has no key at all.
const char kFrameCameraText[] =
    R"({"id": "0", "frameAbility": {"supportFpsRange": [{"min": 15, "max": 30}], "supportSizes": [{"width": 1280, )"
    R"("height": 720}, {"width": 640, "height": 480}], "supportFormats": ["NV21"]}, "extendInfos": {}})";

// Both strings are already computed when the table is returned; what only labels a failure.
struct Golden {
    const char* what;
    std::string text;
    std::string expected;
};

std::vector<Golden> Goldens() {
    StreamCameraAbility stream;
    stream.supportStreamTypes[CAMERA_STREAM_TYPE_H264] = Ability({{30, 30}}, {{1920, 1080}});
    StreamCameraAbility twoStreams;
    // H265 goes in before H264, but the expected text lists H264 first: the output must not depend
    // on the order of insertion.
    twoStreams.supportStreamTypes[CAMERA_STREAM_TYPE_H265] = Ability({{25, 25}}, {});
    twoStreams.supportStreamTypes[CAMERA_STREAM_TYPE_H264] = Ability({}, {{640, 480}});
    CameraInfoItem hidden = FrameCamera();
    // The ability itself stays filled in, so this case shows that the converter goes by the flag
    // and not by the contents.
    hidden.hasFrameAbility = false;
    hidden.id = "9";
    hidden.extendInfos = {{"b", "2"}, {"a", "1"}};
    // Serves only as the second list element. The expected list calls the same converter for it,
    // so that case fixes the brackets and the separator rather than this camera's own fields.
    CameraInfoItem streamOnly;
    streamOnly.id = "1";
    streamOnly.hasStreamAbility = true;
    streamOnly.streamAbility = stream;
    // The frame camera has to stay first, because the test below compares parsed[0] with its
    // canonical form. In the last case 4294967295 is the largest 32-bit unsigned value, which a
    // signed conversion would print as -1.
    return {
        {"frame camera", ConvertCameraInfoToString(FrameCamera()), kFrameCameraText},
        {"stream ability", ConvertStreamCameraAbilityToString(stream),
         R"({"supportStreamTypes": {"H264":{"supportFpsRange": [{"min": 30, "max": 30}], )"
         R"("supportSizes": [{"width": 1920, "height": 1080}]}}})"},
        {"empty ability", ConvertCameraAbilityToString({}), R"({"supportFpsRange": [], "supportSizes": []})"},
        {"formats in their order",
         ConvertFrameCameraAbilityToString(Frame({}, {}, {CAMERA_FRAME_TYPE_NV21, CAMERA_FRAME_TYPE_RGB565})),
         R"({"supportFpsRange": [], "supportSizes": [], "supportFormats": ["NV21", "RGB565"]})"},
        {"stream types by value", ConvertStreamCameraAbilityToString(twoStreams),
         R"({"supportStreamTypes": {"H264":{"supportFpsRange": [], "supportSizes": [{"width": 640, "height": 480}]}, )"
         R"("H265":{"supportFpsRange": [{"min": 25, "max": 25}], "supportSizes": []}}})"},
        {"flag off hides the ability, keys in order", ConvertCameraInfoToString(hidden),
         R"({"id": "9", "extendInfos": {"a": "1", "b": "2"}})"},
        {"empty extend infos", ConvertExtendInfoToString({}), "{}"},
        {"empty list", ConvertCameraInfoToString(std::vector<CameraInfoItem>{}), "[]"},
        {"list of two", ConvertCameraInfoToString(std::vector<CameraInfoItem>{FrameCamera(), streamOnly}),
         std::string("[") + kFrameCameraText + ", " + ConvertCameraInfoToString(streamOnly) + "]"},
        {"number range", ConvertCameraAbilityToString(Ability({{0, 4294967295u}}, {})),
         R"({"supportFpsRange": [{"min": 0, "max": 4294967295}], "supportSizes": []})"},
    };
}

TEST(CameraRecords, texts_match_their_goldens_and_parse_as_json) {
    std::vector<Golden> goldens = Goldens();
    std::vector<std::string> texts;
    for (const Golden& g : goldens) {
        EXPECT_EQ(g.text, g.expected) << g.what;
        texts.push_back(g.text);
    }
    std::vector<std::string> parsed = ParsedByPython(texts);
    // Must be an ASSERT: the loop uses the same index for goldens and parsed, and parsed[0] is
    // read after it. A script that did not run gives no lines and stops the test here.
    ASSERT_EQ(parsed.size(), texts.size());
    for (size_t i = 0; i < parsed.size(); ++i)
        EXPECT_EQ(parsed[i].rfind("INVALID", 0), std::string::npos) << goldens[i].what << ": " << parsed[i];
    // The canonical form has sorted keys and no spaces, so "max" comes before "min" and "id" moves
    // to the end, unlike in the converter's own text.
    EXPECT_EQ(parsed[0],
              R"({"extendInfos":{},"frameAbility":{"supportFormats":["NV21"],"supportFpsRange":[{"max":30,"min":15}],)"
              R"("supportSizes":[{"height":720,"width":1280},{"height":480,"width":640}]},"id":"0"})");
}

// Vendor texts with JSON's special characters come back as they went in.
TEST(CameraRecords, hostile_vendor_texts_stay_valid_json_and_read_back_unchanged) {
    struct Case {
        std::string text;
        const char* asJson;  // Python's ASCII form of the same string
    };
    // The fourth text passes its length, 7, because it contains a zero byte; built from the
    // literal alone it would end after "nul". The last one imitates the end of a string and the
    // start of a new key, and must come back as plain text.
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
        {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
        {"\"}, \"injected\": {\"", R"("\"}, \"injected\": {\"")"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        CameraInfoItem item;
        item.id = c.text;
        // The same text serves as id, key and value, so escaping is checked in all three places.
        item.extendInfos = {{c.text, c.text}};
        texts.push_back(ConvertCameraInfoToString(item));
    }
    std::vector<std::string> parsed = ParsedByPython(texts);
    ASSERT_EQ(parsed.size(), texts.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        std::string s = cases[i].asJson;
        // Sorted keys put extendInfos before id. For a"b the line reads
        // {"extendInfos":{"a\"b":"a\"b"},"id":"a\"b"}.
        EXPECT_EQ(parsed[i], "{\"extendInfos\":{" + s + ":" + s + "},\"id\":" + s + "}") << texts[i];
    }
}

TEST(CameraRecords, unknown_enum_values_are_skipped) {
    // One unknown format stands at the front and one between two known ones, so a skipped entry
    // that left its comma behind would show in the text.
    FrameCameraAbility frame = Frame({}, {}, {static_cast<CameraFrameType>(99), CAMERA_FRAME_TYPE_NV21,
                                              static_cast<CameraFrameType>(16), CAMERA_FRAME_TYPE_RGB565});
    StreamCameraAbility stream;
    // Unknown type 0 even carries an fps range; it has to vanish together with its whole ability,
    // and so does type 7.
    stream.supportStreamTypes[static_cast<CameraStreamType>(0)] = Ability({{1, 1}}, {});
    stream.supportStreamTypes[CAMERA_STREAM_TYPE_H265] = Ability({}, {});
    stream.supportStreamTypes[static_cast<CameraStreamType>(7)] = Ability({}, {});
    std::vector<std::string> texts = {ConvertFrameCameraAbilityToString(frame),
                                      ConvertStreamCameraAbilityToString(stream)};
    EXPECT_EQ(texts[0], R"({"supportFpsRange": [], "supportSizes": [], "supportFormats": ["NV21", "RGB565"]})");
    EXPECT_EQ(texts[1], R"({"supportStreamTypes": {"H265":{"supportFpsRange": [], "supportSizes": []}}})");
    EXPECT_EQ(ConvertCameraFrameTypeToString(static_cast<CameraFrameType>(16)), "");
    for (const std::string& p : ParsedByPython(texts)) EXPECT_EQ(p.rfind("INVALID", 0), std::string::npos) << p;
}

}  // namespace
