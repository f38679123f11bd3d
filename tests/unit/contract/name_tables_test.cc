// name_tables_test.cc: the module's name tables: every result code and every
// identifier is named exactly once, and the lookups find each by its value.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "contract/iid.h"
#include "contract/result.h"

namespace kvx {
namespace {

TEST(NameTables, EveryResultIsNamedOnceAndFoundByItsCode) {
  std::set<Result> codes;
  std::set<std::string> names;
  for (int i = 0; i < kResultNameCount; ++i) {
    const ResultNameRow& row = kResultNames[i];
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(codes.insert(row.code).second) << "a code named twice";
    EXPECT_TRUE(names.insert(row.name).second) << "a name given twice";
    EXPECT_STREQ(row.name, ResultName(row.code));
  }
  // Constants a refactoring could drop from the table without a compiler
  // noticing: the rarest ones.
  for (Result rc : {kNotImplemented, kWrongState, kMissingComponent, kRebufferStarted}) {
    EXPECT_NE(nullptr, ResultName(rc)) << std::hex << rc;
  }
  EXPECT_EQ(nullptr, ResultName(MakeResult(0x80001234u)));
}

TEST(NameTables, EveryIdentifierIsNamedOnceAndFoundByItsValue) {
  std::set<std::string> names;
  for (int i = 0; i < kIidNameCount; ++i) {
    const IidNameRow& row = kIidNames[i];
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "a name given twice";
    for (int j = 0; j < i; ++j) {
      EXPECT_FALSE(IidEquals(*kIidNames[j].iid, *row.iid)) << "same identifier as " << kIidNames[j].name;
    }
    EXPECT_STREQ(row.name, IidName(*row.iid));
  }
  // The identifiers that used to live outside iid.h, and class ids that
  // equal an interface's.
  EXPECT_STREQ("IDecoderSettings", IidName(kIidDecoderSettings));
  EXPECT_STREQ("IHostBuffer", IidName(kIidHostBuffer));
  EXPECT_STREQ("IBuffer", IidName(kClsidBuffer));
  EXPECT_STREQ("IValues", IidName(kClsidValues));
  const Iid unknown = HostIid(0x0000FFFF);
  EXPECT_EQ(nullptr, IidName(unknown));
}

}  // namespace
}  // namespace kvx
