#pragma once
// The stand-in's classes, defined once, in this order, the first time any
// class is looked up. A framework added to the stand-in defines its classes
// in a function of its own and is called from define_all_classes.

#include "macsim/objc.hpp"

namespace macsim::detail {

void define_foundation_classes();      // foundation.cpp
void define_dispatch_classes();        // dispatch.cpp
void define_window_server_classes();   // window_server.cpp
void define_screen_capture_classes();  // screen_capture.cpp
void define_virtual_display_classes(); // virtual_display.cpp
void define_core_video_classes();      // core_video.cpp
void define_core_media_classes();      // core_media.cpp
void define_screen_stream_classes();   // screen_stream.cpp
void define_video_toolbox_classes();   // video_toolbox.cpp
void define_hid_classes();             // cursor.cpp: events, images, pools, the cursor
void define_security_classes();        // security.cpp: the item keys' strings
void define_locale_classes();          // locale.cpp: NSLocale, NSUserDefaults

// Makes sure every class above exists; cheap after the first call.
void ensure_classes();

// A message or a release that must happen on the main thread did not.
void note_violation(const char* what, const objc_class* cls, const char* selector);

}  // namespace macsim::detail
