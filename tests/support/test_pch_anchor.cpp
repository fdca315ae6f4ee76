// Anchors the precompiled test headers (test_pch.h); it has no code of its own.
