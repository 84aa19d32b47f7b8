#pragma once
// Blocks as the published block ABI lays them out: a literal made on the
// stack with isa _NSConcreteStackBlock is copied to the heap by _Block_copy
// (its copy helper runs), heap blocks are reference counted, and the dispose
// helper runs when the last reference goes. The stand-in checks a block's
// signature, when it carries one, before it calls the block.

extern "C" {

extern void* _NSConcreteStackBlock[32];
extern void* _NSConcreteMallocBlock[32];
extern void* _NSConcreteGlobalBlock[32];

void* _Block_copy(const void* block);
void _Block_release(const void* block);

}  // extern "C"
