#pragma once
// The Objective-C runtime of the stand-in: classes by name, selectors,
// methods with their type encodings, and one message send. Objects are
// reference-counted C++ objects; a message goes through objc_msgSend, which
// finds the method's implementation in the class registry and jumps to it
// with the caller's arguments untouched, so callers cast it to the method's
// real signature as they would on a Mac. A selector the receiver's class does
// not answer stops the program, as an unrecognised selector does there;
// a message to nil answers zero.

#include <cstddef>
#include <cstdint>

extern "C" {

struct objc_object;
struct objc_class;
struct objc_selector;
struct objc_method;

typedef struct objc_object* id;
typedef struct objc_class* Class;
typedef const struct objc_selector* SEL;
typedef struct objc_method* Method;
typedef void (*IMP)(void);
typedef signed char BOOL;

#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil ((id)0)
#define Nil ((Class)0)

Class objc_getClass(const char* name);
Class object_getClass(id object);
const char* class_getName(Class cls);
const char* object_getClassName(id object);
Class class_getSuperclass(Class cls);
BOOL class_respondsToSelector(Class cls, SEL sel);

SEL sel_registerName(const char* name);
SEL sel_getUid(const char* name);
const char* sel_getName(SEL sel);

Method class_getInstanceMethod(Class cls, SEL sel);
Method class_getClassMethod(Class cls, SEL sel);
SEL method_getName(Method m);
IMP method_getImplementation(Method m);
const char* method_getTypeEncoding(Method m);
unsigned int method_getNumberOfArguments(Method m);
// malloc'ed; the caller frees them. NULL when there is no such argument.
char* method_copyArgumentType(Method m, unsigned int index);
char* method_copyReturnType(Method m);
void method_getArgumentType(Method m, unsigned int index, char* dst, std::size_t dst_len);
void method_getReturnType(Method m, char* dst, std::size_t dst_len);

// Run-time class definition: a class made here answers messages like the
// stand-in's own, which are made the same way.
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes);
void objc_registerClassPair(Class cls);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);

// Cast to the method's signature before calling:
//   ((id (*)(id, SEL, unsigned))objc_msgSend)(obj, sel, 3)
void objc_msgSend(void);

// Instance variables and protocols of run-time classes (class_building.cpp).
// An instance variable lives at ivar_getOffset bytes from the object's
// address, as on a Mac; it may be added only before the class is registered.
typedef struct objc_ivar* Ivar;
typedef struct objc_protocol Protocol;
BOOL class_addIvar(Class cls, const char* name, std::size_t size, std::uint8_t log2_alignment, const char* types);
Ivar class_getInstanceVariable(Class cls, const char* name);
const char* ivar_getName(Ivar ivar);
const char* ivar_getTypeEncoding(Ivar ivar);
std::ptrdiff_t ivar_getOffset(Ivar ivar);
id object_getIvar(id object, Ivar ivar);
void object_setIvar(id object, Ivar ivar, id value);
// The protocols the stand-in knows (NSObject, SCStreamOutput, SCStreamDelegate).
Protocol* objc_getProtocol(const char* name);
const char* protocol_getName(Protocol* protocol);
BOOL class_addProtocol(Class cls, Protocol* protocol);
BOOL class_conformsToProtocol(Class cls, Protocol* protocol);

id objc_retain(id object);
void objc_release(id object);

// 1 on the main thread only.
int pthread_main_np(void);

}  // extern "C"
