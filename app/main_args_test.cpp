#include "app/main_args.hpp"

#include <gtest/gtest.h>

#include "velkora/build_settings.hpp"

namespace velkora {
namespace {

using Kind = LaunchChoice::Kind;

TEST(Arguments, WhatEachCommandLineAsksFor) {
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        int status;
    };
    const Case cases[] = {
        {{}, Kind::Run, 0},
        {{"--background"}, Kind::Run, 0},
        {{"some-word", ""}, Kind::Run, 0},  // what a desktop may pass along
        {{"--help"}, Kind::Help, 0},
        {{"-h"}, Kind::Help, 0},
        {{"--background", "--help"}, Kind::Help, 0},
        {{"--version"}, Kind::Version, 0},
        {{"--nonsense", "--version"}, Kind::Version, 0},  // a question is answered whatever else is there
        {{"--nonsense"}, Kind::Refused, 2},
        {{"--background", "-x"}, Kind::Refused, 2},
        {{"--Help"}, Kind::Refused, 2},
        {{"--background=1"}, Kind::Refused, 2},
        {{"-"}, Kind::Refused, 2},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto& a : c.args) shown += "[" + a + "]";
        auto choice = readArguments(c.args);
        EXPECT_EQ(choice.kind, c.kind) << shown;
        EXPECT_EQ(choice.status, c.status) << shown;
        EXPECT_EQ(choice.text.empty(), c.kind == Kind::Run) << shown;
    }
}

TEST(Arguments, TheAnswersSayWhatTheyShould) {
    auto help = readArguments({"--help"}).text;
    for (const char* part : {"velkora-vpn", "--background", "--help", "--version"})
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    EXPECT_EQ(help.back(), '\n');

    auto version = readArguments({"--version"}).text;
    EXPECT_TRUE(version.starts_with("VELKORA VPN 1.0 (")) << version;
    EXPECT_NE(version.find(std::string(settings::buildStamp)), std::string::npos) << version;

    auto refused = readArguments({"--colour"}).text;
    EXPECT_NE(refused.find("«--colour»"), std::string::npos) << refused;
    EXPECT_NE(refused.find("--help"), std::string::npos) << refused;
}

}  // namespace
}  // namespace velkora
