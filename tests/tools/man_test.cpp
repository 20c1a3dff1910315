// SPDX-License-Identifier: MIT
/* The manual pages in man/: each renders without a warning and documents
 * every long option that its program's --help prints. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>

#include "tool_harness.h"

namespace {

// Runs a shell command; its standard output (and error, with `withStderr`).
std::string Run(const std::string &cmd, int *status, bool withStderr = false) {
    FILE *p = popen((cmd + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The "--long-option" words of a text, "--white=LIST" giving "--white".
std::set<std::string> LongOptions(const std::string &text) {
    std::set<std::string> found;
    std::regex word("(^|[^A-Za-z0-9-])(--[a-z0-9][a-z0-9-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
        found.insert((*it)[2].str());
    return found;
}

void CheckPage(const std::string &program, const std::string &path) {
    std::string page = kovtest::SourcePath("man/" + program + ".1");
    struct stat st;
    ASSERT_EQ(stat(page.c_str(), &st), 0) << "no manual page man/" << program << ".1";
    int status = 0;
    Run("command -v groff", &status);
    if (status != 0) GTEST_SKIP() << "groff is not installed";

    // Every warning groff knows of, on a page that renders to nothing.
    std::string warnings = Run("groff -man -ww -z " + Quote(page), &status, true);
    EXPECT_EQ(0, kovtest::ExitCode(status)) << warnings;
    EXPECT_EQ("", warnings);
    // The text as a reader sees it: plain ASCII, no hyphenation, wide lines
    // (an option is never split at a line's end).
    std::string text = Run("groff -man -Tascii -P-cbu -rHY=0 -rLL=200n " + Quote(page), &status);
    ASSERT_EQ(0, kovtest::ExitCode(status));
    ASSERT_NE(std::string::npos, text.find("NAME")) << text;

    std::string cmd;
    for (const std::string &a : kovtest::ToolCommand(path, {"--help"})) cmd += Quote(a) + " ";
    std::string help = Run(cmd, &status);
    ASSERT_EQ(0, kovtest::ExitCode(status)) << help;
    std::set<std::string> options = LongOptions(help);
    ASSERT_FALSE(options.empty()) << help;
    std::set<std::string> documented = LongOptions(text);
    for (const std::string &o : options)
        EXPECT_EQ(1u, documented.count(o)) << o << " is in " << program << " --help but not in its page";
}

TEST(Man, MonitorPageRendersAndCoversItsHelp) { CheckPage("kov-device-monitor", kovtest::MonitorPath()); }

TEST(Man, DevicedPageRendersAndCoversItsHelp) { CheckPage("kov-deviced", kovtest::DevicedPath()); }

}  // namespace
