#pragma once
// The library's log lines as the tests see them: the process logs
// to a file of its own (HEADUNIT_LOG, set before main), read from a mark.

#include <string>

class LogTail {
public:
    LogTail();  // marks the log's current end
    std::string Text() const;  // lines written since the mark
    bool Has(const std::string& piece) const { return Text().find(piece) != std::string::npos; }

private:
    long start_;
};
