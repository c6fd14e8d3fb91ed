// A fresh temporary directory for each test that touches the local file system, with the
// settings record restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtype/gtype.h"

class LocalTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gtype::GlobalUserInfo;
    gtype::DirectorySeparator = "/";
    char tmpl[] = "/tmp/obxlocaltreeXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    gtype::GlobalUserInfo = saved_;
    std::filesystem::remove_all(dir_);
  }
  void touch(const std::string& rel) { std::ofstream(dir_ + "/" + rel) << "x"; }
  gtype::UserInfo saved_;
  std::string dir_;
};
