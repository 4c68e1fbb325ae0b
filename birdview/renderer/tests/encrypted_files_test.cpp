// Enciphered data files against the openssl command line, the cipher against
// the standard's vectors, and the shader registry's name bounds. No GL.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Aes.h"
#include "EncryptedFileReader.h"
#include "GlShaderProgram.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "renderer_test_support.h"

namespace {

// Checks Aes and EncryptedFileReader against data that they did not produce themselves: known
// vectors written as hex, a fixture file, and buffers enciphered by the test support. File tests
// write into a temporary directory, read back through the reader and compare bytes, also by way of
// the Lua functions on RenderFrame. The two data file keys are static state of the reader, so the
// fixture loads them before a test and clears them after it. Any test that clears them midway has
// to load them again before it reads on.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return bytes;
}

// The generator's sequence is fixed by the C++ standard, so the same seed gives the same bytes on
// every platform and a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Loads the keys anew for each test, since a previous one may have cleared them. The directory is
// a member and so belongs to a single test, which lets the tests reuse file names such as "data".
class EncryptedFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EncryptedFileReader::LoadDataFileKeys(FixturePath("test_data_keys.txt").c_str())); }
    void TearDown() override { EncryptedFileReader::ClearDataFileKeys(); }
    TempDir m_dir;
};

}  // namespace

TEST(Aes, matches_the_example_vectors_of_each_key_length)
{
    struct Case {
        const char* key;
        const char* cipher;
    } const cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::vector<uint8_t> plain = Hex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        std::vector<uint8_t> key = Hex(c.key);
        // The key length in bytes, here 16, 24 or 32, selects the variant. Deciphering starts from
        // the computed block, so both directions are covered.
        Aes aes(static_cast<int>(key.size()), key.data());
        ASSERT_TRUE(aes.IsValid());
        uint8_t out[16], back[16];
        aes.Cipher(plain.data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), Hex(c.cipher)) << c.key;
        aes.InvCipher(out, back);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain) << c.key;
    }
}

TEST_F(EncryptedFiles, decrypt_file_of_1000_bytes_equals_openssl_plus_zero_padding)
{
    const std::vector<uint8_t> stored = ReadBytes(FixturePath("enciphered1000.bin"));
    ASSERT_EQ(stored.size(), 1000u);
    std::vector<uint8_t> expected = DecipherDataFile(stored);
    // 1000 is 62 blocks of 16 plus 8 bytes. DecryptFile writes whole blocks, so its output grows
    // to 63 * 16 = 1008 bytes, the last eight of them zero.
    expected.resize(1008, 0);
    ASSERT_TRUE(EncryptedFileReader::DecryptFile(FixturePath("enciphered1000.bin").c_str(), m_dir.File("out").c_str()));
    EXPECT_EQ(ReadBytes(m_dir.File("out")), expected);
    // the last 8 bytes of the file are no whole block: stored plain
    EXPECT_TRUE(std::equal(stored.begin() + 992, stored.end(), expected.begin() + 992));
}

TEST_F(EncryptedFiles, reads_back_files_enciphered_by_openssl_under_the_chunk_rule)
{
    // small files: every chunk enciphered; from 32768 bytes on, every 32nd
    for (size_t size : {16u, 1000u, 1030u, 32767u, 32768u, 40000u}) {
        const std::vector<uint8_t> plain = RandomBytes(size, static_cast<unsigned>(size));
        WriteBytes(m_dir.File("data"), EncipherDataFile(plain));
        std::vector<uint8_t> buffer(size);
        // The buffer is exactly as long as the file, which must be enough. The result is the byte
        // count, without any padding.
        EXPECT_EQ(EncryptedFileReader::ReadEncryptedFile(m_dir.File("data").c_str(), buffer.data(),
                                                         static_cast<unsigned>(size)),
                  static_cast<int>(size));
        EXPECT_EQ(buffer, plain) << size << " bytes";
    }
}

TEST_F(EncryptedFiles, failures_are_reported_and_leave_the_buffer_untouched)
{
    WriteBytes(m_dir.File("data"), EncipherDataFile(RandomBytes(100, 7)));
    WriteBytes(m_dir.File("empty"), {});
    // The fill pattern makes any write visible, even one of zeros.
    std::vector<uint8_t> buffer(128, 0xa5);
    const std::vector<uint8_t> untouched = buffer;
    // The file has 100 bytes, so 99 is the largest size that must be refused. The case without
    // keys comes last because clearing them would affect the cases after it.
    struct Case {
        const char* what;
        std::string path;
        unsigned size;
        bool keys;
    } const cases[] = {
        {"missing file", m_dir.File("missing"), 128, true},
        {"buffer smaller than the file", m_dir.File("data"), 99, true},
        {"no keys", m_dir.File("data"), 128, false},
    };
    for (const Case& c : cases) {
        if (!c.keys) EncryptedFileReader::ClearDataFileKeys();
        // Captures the log of this one call. Each capture has to be ended by GetCapturedStdout
        // before the next begins.
        testing::internal::CaptureStdout();
        EXPECT_LT(EncryptedFileReader::ReadEncryptedFile(c.path.c_str(), buffer.data(), c.size), 0) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("EncryptedFileReader"), std::string::npos) << c.what;
        EXPECT_EQ(buffer, untouched) << c.what;
    }
    EncryptedFileReader::LoadDataFileKeys(FixturePath("test_data_keys.txt").c_str());
    // An empty file is a success with 0 bytes, unlike the negative results above.
    EXPECT_EQ(EncryptedFileReader::ReadEncryptedFile(m_dir.File("empty").c_str(), buffer.data(), 128), 0);
    EXPECT_FALSE(EncryptedFileReader::DecryptFile(m_dir.File("missing").c_str(), m_dir.File("copy").c_str()));
    EXPECT_TRUE(ReadBytes(m_dir.File("copy")).empty());
}

TEST_F(EncryptedFiles, key_files_need_both_keys_in_full_and_never_echo_them)
{
    // In turn: the second key missing, the second key too short, a "g" where a hex digit belongs,
    // and no text at all.
    const char* const bad[] = {
        "DataFileKey1=000102030405060708090a0b0c0d0e0f\n",
        "DataFileKey1=000102030405060708090a0b0c0d0e0f\nDataFileKey2=2b7e1516\n",
        "DataFileKey1=000102030405060708090a0b0c0d0e0g\nDataFileKey2=2b7e151628aed2a6abf7158809cf4f3c\n",
        "",
    };
    for (const char* text : bad) {
        WriteText(m_dir.File("keys"), text);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(EncryptedFileReader::LoadDataFileKeys(m_dir.File("keys").c_str())) << text;
        std::string log = testing::internal::GetCapturedStdout();
        // These digits start the first key in each of the non-empty texts, so finding them in the
        // log would mean that key material was printed.
        EXPECT_EQ(log.find("0102030405"), std::string::npos) << log;
    }
    EXPECT_FALSE(EncryptedFileReader::LoadDataFileKeys(m_dir.File("none").c_str()));
    // the keys loaded in SetUp stay
    EXPECT_TRUE(EncryptedFileReader::HasDataFileKeys());
}

TEST_F(EncryptedFiles, script_read_checks_the_buffer_it_writes_into)
{
    const std::vector<uint8_t> plain = RandomBytes(64, 3);
    WriteBytes(m_dir.File("data"), EncipherDataFile(plain));
    RenderFrame::GetInstance();
    LuaContext* lua = RenderFrame::GetLuaContext();
    // The pointers stay valid because the Lua globals keep the user data alive, and the script
    // refers to the same blocks by those names.
    auto* small = static_cast<uint8_t*>(lua->NewUserData("small", 0, 32));
    std::memset(small, 0, 32);
    auto* fits = static_cast<uint8_t*>(lua->NewUserData("fits", 0, 64));
    lua->SetString("path", 0, m_dir.File("data").c_str());
    // All three calls ask for 64 bytes. The first must fail on the real size of its block, 32
    // bytes, although the size argument matches the file.
    ASSERT_TRUE(lua->DoString(
        "r_small = RenderFrame:ReadEncryptFile(path, small, 64)\n"
        "r_fits = RenderFrame:ReadEncryptFile(path, fits, 64)\n"
        "r_none = RenderFrame:ReadEncryptFile(path, nil, 64)\n"));
    // Type 0 is LUA_TNIL: a refused read returns nil rather than a negative count.
    EXPECT_EQ(lua->GetType("r_small", 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(small, small + 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(lua->GetType("r_none", 0), 0);
    EXPECT_EQ(lua->GetInt("r_fits", 0), 64);
    EXPECT_EQ(std::vector<uint8_t>(fits, fits + 64), plain);

    lua->SetString("copy", 0, m_dir.File("copy").c_str());
    ASSERT_TRUE(lua->DoString("RenderFrame:DecryptFile(path, copy)"));
    // 64 bytes are four whole blocks, so unlike the 1000-byte file this copy has no padding.
    EXPECT_EQ(ReadBytes(m_dir.File("copy")), plain);
}

TEST(ShaderRegistry, names_outside_the_tables_are_refused)
{
    GlShaderProgram& registry = GlShaderProgram::GetInstance();
    // The limit itself is the first name outside. The largest 32-bit value would wrap around if an
    // offset were added before the comparison.
    for (GLuint name : {GlShaderProgram::kMaxGlNames, GlShaderProgram::kMaxGlNames + 4465u, 0xffffffffu}) {
        EXPECT_EQ(registry.GetShader(name), nullptr);
        EXPECT_EQ(registry.GetProgram(name), nullptr);
        // The pointer is a made-up address, so the registry has to refuse the name before it looks
        // at the object.
        EXPECT_FALSE(registry.AddShader("out of range", name, reinterpret_cast<GlShader*>(16)));
        EXPECT_FALSE(registry.AddProgram("out of range", name, reinterpret_cast<GlProgram*>(16)));
        registry.RemoveShader(name);
        registry.RemoveProgram(name);
    }
    // nothing spilled into the neighbouring table
    for (GLuint name : {0u, 4465u, 65534u}) {
        EXPECT_EQ(registry.GetShader(name), nullptr);
        EXPECT_EQ(registry.GetProgram(name), nullptr);
    }
    // A refused object must not be reachable by its text name either.
    EXPECT_EQ(registry.GetShader("out of range"), nullptr);
}
