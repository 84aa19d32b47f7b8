#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "macsim/control.hpp"
#include "macsim/core_foundation.hpp"
#include "macsim/core_graphics.hpp"
#include "macsim/detail/encoding.hpp"
#include "macsim/objc.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

template <class R, class... A>
R send(const void* receiver, const char* selector, A... args) {
  return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend)(static_cast<id>(const_cast<void*>(receiver)),
                                                               sel_registerName(selector), args...);
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override { EXPECT_EQ(testing::leftovers(), ""); }
};

// A class defined at run time answers messages of any shape: integers and
// doubles beyond the argument registers, structs, double results.
struct Seen {
  long ints[8];
  double reals[9];
  CGSize size;
};
Seen g_seen;

double take_many(id, SEL, long a, long b, long c, long d, long e, long f, long g, long h, double r0, double r1,
                 double r2, double r3, double r4, double r5, double r6, double r7, double r8, CGSize size) {
  g_seen = {{a, b, c, d, e, f, g, h}, {r0, r1, r2, r3, r4, r5, r6, r7, r8}, size};
  return r8 * 2;
}

TEST_F(RuntimeTest, ArgumentsPassThroughTheMessageSendUntouched) {
  // Classes live as long as the process: a repeated run finds it made.
  Class cls = objc_getClass("SimRuntimeTestClass");
  if (!cls) {
    cls = objc_allocateClassPair(objc_getClass("NSObject"), "SimRuntimeTestClass", 0);
    ASSERT_TRUE(cls);
    ASSERT_TRUE(class_addMethod(cls, sel_registerName("take:"), reinterpret_cast<IMP>(&take_many),
                                "d@:qqqqqqqqddddddddd{CGSize=dd}"));
    EXPECT_FALSE(objc_getClass("SimRuntimeTestClass"));  // not yet registered
    EXPECT_FALSE(objc_allocateClassPair(objc_getClass("NSObject"), "SimRuntimeTestClass", 0));  // taken
    objc_registerClassPair(cls);
    ASSERT_EQ(objc_getClass("SimRuntimeTestClass"), cls);
  }

  id object = send<id>(cls, "new");
  ASSERT_TRUE(object);
  const double got = send<double>(object, "take:", 1L, 2L, 3L, 4L, 5L, 6L, 7L, -8L, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5,
                                  6.5, 7.5, 8.25, CGSize{301.5, 226.25});
  EXPECT_EQ(got, 16.5);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g_seen.ints[i], i + 1);
  EXPECT_EQ(g_seen.ints[7], -8);
  EXPECT_EQ(g_seen.reals[8], 8.25);
  EXPECT_EQ(g_seen.size.width, 301.5);
  EXPECT_EQ(g_seen.size.height, 226.25);

  Method m = class_getInstanceMethod(cls, sel_registerName("take:"));
  EXPECT_EQ(method_getNumberOfArguments(m), 20u);
  EXPECT_EQ(live_objects()["SimRuntimeTestClass"], 1);
  send<void>(object, "release");
  EXPECT_EQ(live_objects().count("SimRuntimeTestClass"), 0u);
}

TEST_F(RuntimeTest, MessagesToNilAnswerZero) {
  EXPECT_EQ(send<long>(nullptr, "count"), 0);
  EXPECT_EQ(send<double>(nullptr, "doubleValue"), 0.0);
  EXPECT_EQ(send<id>(nullptr, "displays"), nullptr);
}

TEST_F(RuntimeTest, AnUnansweredSelectorStopsTheProgram) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
  EXPECT_DEATH(send<void>(s, "frobnicate:", 1), "-\\[NSString frobnicate:\\]: unrecognized selector sent to instance");
  EXPECT_DEATH(send<void>(objc_getClass("NSString"), "frobnicate"),
               "\\+\\[NSString frobnicate\\]: unrecognized selector sent to class");
  CFRelease(s);
}

TEST_F(RuntimeTest, TypeEncodings) {
  struct Case {
    const char* types;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"v@:I", {"v", "@", ":", "I"}},
      {"v24@0:8I16", {"v", "@", ":", "I"}},
      {"v@:rI", {"v", "@", ":", "rI"}},
      {"v@:@?", {"v", "@", ":", "@?"}},
      {"v@:{CGSize=dd}", {"v", "@", ":", "{CGSize=dd}"}},
      {"@@:^{CGRect={CGPoint=dd}{CGSize=dd}}@\"NSDictionary\"", {"@", "@", ":", "^{CGRect={CGPoint=dd}{CGSize=dd}}", "@\"NSDictionary\""}},
      {"v@:{", {"v", "@", ":"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    EXPECT_EQ(detail::split_encodings(c.types), c.parts);
  }
  Method m = class_getInstanceMethod(objc_getClass("CGVirtualDisplayMode"),
                                     sel_registerName("initWithWidth:height:refreshRate:"));
  ASSERT_TRUE(m);
  EXPECT_EQ(method_getNumberOfArguments(m), 5u);
  char* arg = method_copyArgumentType(m, 4);
  EXPECT_STREQ(arg, "d");
  std::free(arg);
  EXPECT_EQ(method_copyArgumentType(m, 5), nullptr);
  char* ret = method_copyReturnType(m);
  EXPECT_STREQ(ret, "@");
  std::free(ret);
}

// The private display classes are the main thread's: anything else counts.
TEST_F(RuntimeTest, MessagesOffTheMainThreadAreViolations) {
  id descriptor = send<id>(objc_getClass("CGVirtualDisplayDescriptor"), "new");
  send<void>(descriptor, "setVendorID:", 1u);
  send<void>(descriptor, "release");
  EXPECT_EQ(violations(), (std::vector<std::string>{
                              "message +[CGVirtualDisplayDescriptor new] off the main thread",
                              "message -[CGVirtualDisplayDescriptor init] off the main thread",
                              "message -[CGVirtualDisplayDescriptor setVendorID:] off the main thread",
                              "message -[CGVirtualDisplayDescriptor release] off the main thread",
                              "release of CGVirtualDisplayDescriptor off the main thread",
                          }));
  control().reset();  // the fixture wants none
}

}  // namespace
}  // namespace macsim
