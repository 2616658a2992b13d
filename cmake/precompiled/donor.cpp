// The target that compiles the shared precompiled headers
// (cmake/Precompiled.cmake); it has no code of its own.
