#pragma once
// Recording stand-ins of the head unit's phone-book events and the vCard
// fixtures written for the tests.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// "PB<name>|<P or M>|<number>", "PG<type>|<name>|<number>|<date>", "PC", "PE".
struct VcardEvents {
    std::mutex lock;
    std::vector<std::string> lines;
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        lines.clear();
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    size_t count(const std::string &line) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const std::string &l : lines) n += l == line;
        return n;
    }
};
extern VcardEvents g_vcard_events;

std::string vcard_fixture(const std::string &name);
std::filesystem::path vcard_fixture_path(const std::string &name);
