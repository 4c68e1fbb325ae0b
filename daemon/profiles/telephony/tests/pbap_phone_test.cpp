// The phone-book client through the whole stack against the scripted
// phone-book server: the record found by service search, the RFCOMM
// channel, OBEX CONNECT with the PBAP target (as tshark's OBEX dissector
// reads the capture), a pull in three parts whose bodies make up the
// fixture file, authentication both ways against an independent MD5, a
// server that breaks off or answers for another session, and a part naming
// the session's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "pbap_phone.h"
#include "phone_steps.h"

namespace {

using sim::Script;
using sim::Step;
using Strings = std::vector<std::string>;

Script cat(std::initializer_list<Script> parts) {
    Script out;
    for (const Script &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The id 0x2A given here is the session's connection id, which the raw packets further down repeat
// or miss on purpose.
Script connect_plain() {
    return {{Step::expect, "obex_connect", {}, {}}, {Step::send, "obex_connect_rsp", {{"id", 0x2A}}, {}}};
}

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The process id in the name keeps test processes running side by side from writing to the same
// file.
std::string temp_capture(const char *name) {
    const char *dir = getenv("TEST_TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + "_" + std::to_string(getpid()) + ".cap";
}

// The newline that ends the text adds no empty line, so the size is the number of frames tshark
// matched, and 0 for no output.
Strings lines(const std::string &text) {
    Strings out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<uint8_t> unhex(std::string text) {
    std::vector<uint8_t> out;
    std::string digits;
    // Separators and newlines in tshark's output are dropped before pairing, so "30:3a" and "303a"
    // both give 0x30, 0x3A. A single digit left at the end is ignored.
    for (char c : text) if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> md5(const std::vector<uint8_t> &input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out, &n, EVP_md5(), nullptr);
    return std::vector<uint8_t>(out, out + n);
}

TEST(PbapPhone, downloads_the_phone_book_in_three_parts_over_the_found_rfcomm_channel) {
    PbapPhone rig;
    ASSERT_TRUE(rig.up());
    const std::string cap = temp_capture("pbap_download");
    // The capture starts before rig.start() so that the OBEX CONNECT is in it.
    ASSERT_TRUE(rig.wire->capture(cap));
    const std::vector<uint8_t> book = pbap_fixture("phonebook.vcf");
    // An empty fixture would make the comparison of bodies below meaningless, so the test stops
    // here.
    ASSERT_GT(book.size(), 1000u);
    // The 3 is the number of parts, and the 8 comes back as the phone-book size in the pull
    // confirm.
    rig.play(cat({sim::pbap_server_open(), connect_plain(), sim::pbap_server_pull("telecom/pb.vcf", book, 3, 8),
                  sim::pbap_server_close()}));
    rig.start();
    EXPECT_TRUE(rig.run_until_played(300)) << rig.wire->phone->summary() << rig.wire->host_frames_text();
    EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
    // The script can be played out before the last event has reached the phone-book task, so the
    // end of the session is awaited separately.
    EXPECT_TRUE(rig.run_until_done(50));
    // Results are written in hex and sizes in decimal: 20 is 0x20, while 16322 is the plain
    // number.
    EXPECT_EQ(book_user.walk, (Strings{"connect_cfm 20 size 16322", "pull_cfm 20 size 8", "disconnect_ind"}));
    EXPECT_EQ(book_user.parts, 3u);
    EXPECT_EQ(book_user.body, std::string(book.begin(), book.end()));

    Strings connect = lines(pbap_tshark(cap, "obex.opcode == 0x00", "-e obex.max_pkt_len -e obex.header.value.byte_sequence"));
    ASSERT_EQ(connect.size(), 1u) << pbap_tshark(cap, "obex", "-e frame.number -e _ws.col.Info");
    // Tshark puts a tab between the fields. 16384 is the default max_packet of 0x4000, and the
    // bytes after it are the target.
    EXPECT_EQ(connect[0], "16384\t796135f0f0c511d809660800200c9a66");
    // Code 0x20 also answers other requests, so the filter asks for a connection id too, and the
    // first match is the answer to CONNECT. The id 42 is 0x2A from connect_plain.
    Strings answer = lines(pbap_tshark(cap, "obex.resp_code == 0x20 && obex.connection_id",
                                       "-e obex.connection_id -e obex.header.value.byte_sequence"));
    ASSERT_GE(answer.size(), 1u);
    EXPECT_EQ(answer[0], "42\t796135f0f0c511d809660800200c9a66") << "connection id and who";
    // The task posts a continue after each of the three parts, but the one after the last part
    // sends no GET: the pull request makes the first GET and two continues make the others.
    EXPECT_EQ(lines(pbap_tshark(cap, "obex.opcode == 0x03", "-e frame.number")).size(), 3u) << "three GETs";
    // A single output line means that only the first GET carries the name.
    EXPECT_EQ(pbap_tshark(cap, "obex.opcode == 0x03 && obex.name", "-e obex.name"), "telecom/pb.vcf\n");
    EXPECT_EQ(pbap_tshark(cap, "_ws.malformed || _ws.expert.severity == error", "-e frame.number"), "");
    unlink(cap.c_str());
}

TEST(PbapPhone, answers_the_server_challenge_with_md5_of_its_nonce_and_the_password) {
    const std::string log = temp_capture("pbap_auth_log");
    setenv("HEADUNIT_LOG", log.c_str(), 1);
    PbapPhone rig;
    ASSERT_TRUE(rig.up());
    const std::string cap = temp_capture("pbap_auth");
    ASSERT_TRUE(rig.wire->capture(cap));
    // Set after up(), which resets book_user. The script below refuses the first CONNECT with a
    // challenge and expects a second one answered with this password.
    book_user.password = "0000";
    const std::vector<uint8_t> calls = pbap_fixture("ich.vcf");
    rig.play(cat({sim::pbap_server_open(),
                  {{Step::expect, "obex_connect", {}, {}},
                   {Step::send, "obex_challenge", {{"options", 1}}, {}},
                   {Step::expect, "obex_connect", {{"answered", 1}}, bytes_of("0000")},
                   {Step::send, "obex_connect_rsp", {}, {}}},
                  sim::pbap_server_pull("telecom/ich.vcf", calls, 1), sim::pbap_server_close()}));
    book_user.name = "ich.vcf";
    rig.start();
    EXPECT_TRUE(rig.run_until_played(300)) << rig.wire->phone->summary();
    EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
    // The challenged CONNECT shows up as authenticate_ind and not as a failed confirm; connect_cfm
    // comes once, after the second try. The size is 0 because this pull is scripted without a
    // count.
    EXPECT_EQ(book_user.walk, (Strings{"authenticate_ind", "connect_cfm 20 size 16322", "pull_cfm 20 size 0",
                                       "disconnect_ind"}));
    EXPECT_EQ(book_user.body, std::string(calls.begin(), calls.end()));

    // The digest as the capture shows it, against MD5 computed here.
    std::vector<uint8_t> nonce = unhex(pbap_tshark(cap, "obex.resp_code == 0x41", "-e obex.authentication.key"));
    std::vector<uint8_t> digest = unhex(pbap_tshark(cap, "obex.opcode == 0x00 && obex.authentication.result_key",
                                                    "-e obex.authentication.result_key"));
    ASSERT_EQ(nonce.size(), 16u);
    ASSERT_EQ(digest.size(), 16u);
    // The digest covers the nonce, a colon and the password, here 16 + 1 + 4 = 21 bytes.
    std::vector<uint8_t> input = nonce;
    input.push_back(':');
    input.insert(input.end(), {'0', '0', '0', '0'});
    EXPECT_EQ(digest, md5(input));
    // The expected hex is "headunit" in ASCII, the user id that BookUser starts with.
    EXPECT_EQ(pbap_tshark(cap, "obex.opcode == 0x00 && obex.authentication.user_id", "-e obex.authentication.user_id"),
              "68656164756e6974\n")
        << "the server's options asked for the user id";
    unlink(cap.c_str());
    unsetenv("HEADUNIT_LOG");
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    unlink(log.c_str());
    // Finding this line first proves that the log was written, without which the missing password
    // would prove nothing.
    EXPECT_NE(text.find("PacHandler: connect"), std::string::npos) << "the session is logged";
    EXPECT_EQ(text.find("0000"), std::string::npos) << "but never its password";
}

TEST(PbapPhone, a_wrong_server_digest_closes_the_channel_and_the_connect_fails_0x41) {
    // The run with the right digest differs from the failing one only in the server's digest and
    // what follows from it, so it shows that the rest of the setup can succeed.
    for (bool right : {true, false}) {
        PbapPhone rig;
        ASSERT_TRUE(rig.up());
        book_user.authenticate = true;
        book_user.connect_password = "8461";
        book_user.disconnect_after = right;
        Script s = cat({sim::pbap_server_open(),
                        {{Step::expect, "obex_connect", {}, {}},
                         {Step::send, "obex_connect_rsp", {{"wrong_digest", right ? 0u : 1u}}, bytes_of("8461")}}});
        // After a good digest the session goes on as usual. After a wrong one the client itself
        // must close the channel, which is DLCI 38 because RFCOMM doubles the server channel: 2 *
        // 19.
        if (right) s = cat({s, sim::pbap_server_pull("telecom/pb.vcf", bytes_of("BEGIN:VCARD\r\nEND:VCARD\r\n"), 1),
                            sim::pbap_server_close()});
        else s = cat({s, {{Step::expect, "rfcomm_disc", {{"dlci", 38}}, {}}, {Step::send, "rfcomm_ua", {{"dlci", 38}}, {}}}});
        rig.play(s);
        rig.start();
        EXPECT_TRUE(rig.run_until_played(300)) << rig.wire->phone->summary();
        EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
        EXPECT_TRUE(rig.run_until_done(50));
        if (right) {
            EXPECT_EQ(book_user.walk, (Strings{"connect_cfm 20 size 16322", "pull_cfm 20 size 0", "disconnect_ind"}));
        } else {
            // The refused confirm is the whole walk: 41 is 0x41, the size is 0 and no
            // disconnect_ind has come by then.
            EXPECT_EQ(book_user.walk, Strings{"connect_cfm 41 size 0"});
        }
    }
}

TEST(PbapPhone, a_part_carrying_our_own_connection_id_is_taken) {
    PbapPhone rig;
    ASSERT_TRUE(rig.up());
    book_user.max_packet = 0x0800;
    // A continue part with connection id 0x2A, the session's own, and the body "BE".
    rig.play(cat({sim::pbap_server_open(), connect_plain(),
                  {{Step::expect, "obex_get", {}, bytes_of("telecom/pb.vcf")},
                   {Step::send, "obex_raw", {}, {0x90, 0x00, 0x0D, 0xCB, 0x00, 0x00, 0x00, 0x2A, 0x48, 0x00, 0x05, 'B', 'E'}},
                   {Step::expect, "obex_get", {}, {}},
                   {Step::send, "obex_get_rsp", {{"final", 1}}, bytes_of("GIN:VCARD\r\nEND:VCARD\r\n")}},
                  sim::pbap_server_close()}));
    rig.start();
    EXPECT_TRUE(rig.run_until_played(300)) << rig.wire->phone->summary();
    EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
    EXPECT_TRUE(rig.run_until_done(50));
    EXPECT_EQ(book_user.parts, 2u);
    // The card is split inside its first word, so the text is right only if both bodies are taken
    // and joined in order.
    EXPECT_EQ(book_user.body, "BEGIN:VCARD\r\nEND:VCARD\r\n");
}

TEST(PbapPhone, a_server_that_breaks_off_mid_pull_ends_the_download_with_a_disconnect) {
    struct Case {
        const char *what;
        Script after_get;
    };
    // One good part goes ahead of each broken packet, so the break falls in the middle of a
    // running pull.
    const std::vector<uint8_t> part = bytes_of("BEGIN:VCARD\r\nFN:Ann\r\n");
    const Case cases[] = {
        // A packet announcing more than the client takes.
        {"over-long", {{Step::send, "obex_raw", {}, {0x90, 0xFF, 0xF0, 0x48, 0x00, 0x05, 'B', 'E'}}}},
        // A length under the three bytes of its own header.
        {"truncated", {{Step::send, "obex_raw", {}, {0x90, 0x00, 0x02}}}},
        // A part for another session (ours is 0x2A).
        {"other connection id",
         {{Step::send, "obex_raw", {}, {0x90, 0x00, 0x0D, 0xCB, 0x00, 0x00, 0x00, 0x2B, 0x48, 0x00, 0x05, 'B', 'E'}}}},
    };
    for (const Case &c : cases) {
        PbapPhone rig;
        ASSERT_TRUE(rig.up());
        // With a limit of 2048 bytes the first case announces 0xFFF0 = 65520, far too much, though
        // only eight bytes follow. The 13 bytes of the last case fit, so only its id 0x2B can be
        // the reason for refusing it.
        book_user.max_packet = 0x0800;
        rig.play(cat({sim::pbap_server_open(), connect_plain(),
                      {{Step::expect, "obex_get", {}, bytes_of("telecom/pb.vcf")},
                       {Step::send, "obex_get_rsp", {}, part},
                       {Step::expect, "obex_get", {}, {}}},
                      c.after_get,
                      {{Step::expect, "rfcomm_disc", {{"dlci", 38}}, {}}, {Step::send, "rfcomm_ua", {{"dlci", 38}}, {}}}}));
        rig.start();
        EXPECT_TRUE(rig.run_until_played(300)) << c.what << rig.wire->phone->summary();
        EXPECT_TRUE(rig.run_until_done(50)) << c.what;
        // No pull_cfm comes when the pull breaks off, so a phone-book task has to take
        // disconnect_ind as the end of a pull as well. The size is still 16322 with max_packet at
        // 0x0800, so it does not follow the client's own limit.
        EXPECT_EQ(book_user.walk, (Strings{"connect_cfm 20 size 16322", "disconnect_ind"})) << c.what;
        EXPECT_EQ(book_user.parts, 1u) << c.what;
    }
}

}  // namespace
