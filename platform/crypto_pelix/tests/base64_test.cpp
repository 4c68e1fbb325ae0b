// Base64 blocks against coreutils' base64.
#include <crypto_pelix.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns what the base64 command prints for input. The input goes through a temporary file
// because popen gives a pipe in one direction only, and that one reads the output.
std::string Coreutils(const std::string& args, const std::string& input) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/base64_in_XXXXXX";
    // mkstemp overwrites the X's in place, so it needs a writable array that ends in NUL.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string command = "base64 " + args + " < " + name.data();
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    unlink(name.data());
    return out;
}

TEST(Base64, blocks_match_coreutils_both_ways_for_every_tail_length) {
    std::mt19937 rng(7);
    // The lengths leave remainders 0, 1 and 2 modulo 3, so the text ends in no, two and one
    // padding characters.
    for (size_t len : {0u, 1u, 2u, 3u, 16u, 17u, 31u, 100u}) {
        std::string bytes(len, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        size_t encodedLen = 0;
        ASSERT_EQ(EVP_EncodedLength(&encodedLen, len), 1);
        std::vector<unsigned char> text(encodedLen, 0xFF);
        int written = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(len));
        ASSERT_EQ(static_cast<size_t>(written) + 1, encodedLen) << len;  // the length holds the NUL too
        std::string ours(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(written));
        // -w0 turns off line wrapping, which would break the 136 characters of the 100-byte case.
        EXPECT_EQ(ours, Coreutils("-w0", bytes)) << len;

        size_t decodedLen = 0;
        ASSERT_EQ(EVP_DecodedLength(&decodedLen, ours.size()), 1);
        // The extra byte gives the empty case a real buffer too.
        std::vector<unsigned char> back(decodedLen + 1);
        int got = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(ours.data()),
                                  static_cast<int>(ours.size()));
        ASSERT_EQ(static_cast<size_t>(got), decodedLen);  // padding bytes count, as zeros
        // Only len bytes are compared: 16 bytes become 24 characters and decode to 18, the last
        // two being padding.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), len), Coreutils("-d", ours)) << len;
    }
}

TEST(Base64, decoded_length_refuses_a_text_that_is_no_whole_block) {
    size_t n = 99;
    EXPECT_EQ(EVP_DecodedLength(&n, 23), 0);
    EXPECT_EQ(EVP_DecodedLength(&n, 24), 1);
    EXPECT_EQ(n, 18u);
}

}  // namespace
