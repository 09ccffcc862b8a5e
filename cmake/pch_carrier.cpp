// Compiled only to build the shared precompiled headers that other targets reuse.
