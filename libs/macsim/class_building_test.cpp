#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "macsim/control.hpp"
#include "macsim/objc.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

template <class R, class... A>
R send(const void* receiver, const char* selector, A... args) {
  return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend)(static_cast<id>(const_cast<void*>(receiver)),
                                                               sel_registerName(selector), args...);
}

template <class T>
T& at(id object, Ivar v) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(object) + ivar_getOffset(v));
}

int g_deallocs = 0;
Class g_base = nullptr;
// [super dealloc] from the class that defines it, whatever the instance's class.
void counting_dealloc(id self, SEL cmd) {
  ++g_deallocs;
  const IMP super = method_getImplementation(class_getInstanceMethod(class_getSuperclass(g_base), cmd));
  reinterpret_cast<void (*)(id, SEL)>(super)(self, cmd);
}

class ClassBuildingTest : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override { EXPECT_EQ(testing::leftovers(), ""); }
};

// Instance variables live at their offsets from the object, zeroed, aligned,
// and inherited; they are added before the class is registered only.
TEST_F(ClassBuildingTest, InstanceVariablesAtTheirOffsets) {
  Class base = objc_allocateClassPair(objc_getClass("NSObject"), "SimIvarBase", 0);
  g_base = base;
  ASSERT_TRUE(class_addIvar(base, "flag", 1, 0, "c"));
  ASSERT_TRUE(class_addIvar(base, "pointer", sizeof(void*), 3, "^v"));
  EXPECT_FALSE(class_addIvar(base, "flag", 1, 0, "c"));  // a name once
  class_addMethod(base, sel_registerName("dealloc"), reinterpret_cast<IMP>(&counting_dealloc), "v@:");
  objc_registerClassPair(base);
  EXPECT_FALSE(class_addIvar(base, "late", 4, 2, "i"));

  Class derived = objc_allocateClassPair(base, "SimIvarDerived", 0);
  ASSERT_TRUE(class_addIvar(derived, "number", sizeof(double), 3, "d"));
  objc_registerClassPair(derived);

  Ivar flag = class_getInstanceVariable(derived, "flag");  // inherited
  Ivar pointer = class_getInstanceVariable(base, "pointer");
  Ivar number = class_getInstanceVariable(derived, "number");
  ASSERT_TRUE(flag && pointer && number);
  EXPECT_STREQ(ivar_getName(pointer), "pointer");
  EXPECT_STREQ(ivar_getTypeEncoding(number), "d");
  EXPECT_EQ(ivar_getOffset(pointer) % 8, 0);
  EXPECT_GT(ivar_getOffset(pointer), ivar_getOffset(flag));
  EXPECT_GE(ivar_getOffset(number), ivar_getOffset(pointer) + 8);
  EXPECT_FALSE(class_getInstanceVariable(base, "number"));

  id object = send<id>(send<id>(derived, "alloc"), "init");
  EXPECT_EQ(at<char>(object, flag), 0);
  EXPECT_EQ(at<void*>(object, pointer), nullptr);
  at<double>(object, number) = 2.5;
  object_setIvar(object, pointer, object);
  EXPECT_EQ(object_getIvar(object, pointer), object);
  EXPECT_EQ(at<double>(object, number), 2.5);
  g_deallocs = 0;
  objc_release(object);
  EXPECT_EQ(g_deallocs, 1);
}

TEST_F(ClassBuildingTest, ProtocolsAreAdoptedOnceAndInherited) {
  Protocol* output = objc_getProtocol("SCStreamOutput");
  ASSERT_TRUE(output);
  EXPECT_STREQ(protocol_getName(output), "SCStreamOutput");
  EXPECT_FALSE(objc_getProtocol("NSWindowDelegate"));
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "SimProtocolClass", 0);
  EXPECT_TRUE(class_conformsToProtocol(cls, objc_getProtocol("NSObject")));
  EXPECT_FALSE(class_conformsToProtocol(cls, output));
  EXPECT_TRUE(class_addProtocol(cls, output));
  EXPECT_FALSE(class_addProtocol(cls, output));
  objc_registerClassPair(cls);
  Class sub = objc_allocateClassPair(cls, "SimProtocolSubclass", 0);
  objc_registerClassPair(sub);
  EXPECT_TRUE(class_conformsToProtocol(sub, output));
  EXPECT_FALSE(class_conformsToProtocol(sub, objc_getProtocol("SCStreamDelegate")));
}

}  // namespace
}  // namespace macsim
