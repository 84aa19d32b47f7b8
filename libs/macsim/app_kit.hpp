#pragma once
// AppKit of the stand-in: the cursor and its image, and autorelease pools,
// reached by message send (macsim/objc.hpp).
//
//   NSCursor  +currentSystemCursor  the cursor shown now, autoreleased; by
//                                   the control the arrow, a custom image,
//                                   or nil
//             +arrowCursor          the arrow, autoreleased
//             -image                its NSImage (the cursor keeps it)
//             -hotSpot              NSPoint, points from the image's top left
//   NSImage   -size                 NSSize, points
//             -CGImageForProposedRect:context:hints:
//                                   (NSRect*, id, id) a CGImageRef carrying
//                                   every representation, autoreleased; nil
//                                   by the control
//   NSAutoreleasePool  +alloc -init pushes a pool on the calling thread,
//                      -drain (or -release) pops it and releases what was
//                      autoreleased into it (and into pools pushed above it)
//   NSObject  -autorelease           into the thread's innermost pool; with
//                                    none the object leaks, traced as
//                                    "autorelease with no pool in place"
//
// The arrow is 16 x 16 points with representations at 1x and 2x; its hot
// spot is at (3, 2).

#include "macsim/core_graphics.hpp"

extern "C" {

typedef CGPoint NSPoint;
typedef CGSize NSSize;
typedef CGRect NSRect;

}  // extern "C"
