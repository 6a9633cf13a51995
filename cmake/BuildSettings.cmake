# Settings fixed when the application is built (compiled into corvel::support::BuildSettings).
# Tests never read these: components take the values in their constructors.
set(CORVEL_HUB_BASE_URL "https://huggingface.co" CACHE STRING "Model hub address")
set(CORVEL_RELEASE_BASE_URL "https://github.com" CACHE STRING
    "Address of the speaker and voice-activity model release files")
set(CORVEL_MLX_AUDIO_DEV_PATH "" CACHE STRING "Development location of the inference server executable")
set(CORVEL_CRASH_REPORT_DSN "" CACHE STRING "Crash-report destination; empty leaves the client inactive")
set(CORVEL_UPDATE_MANIFEST_URL "" CACHE STRING "Address of the update manifest")
set(CORVEL_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (Base64) that signs update packages")
set(CORVEL_UPDATE_MAX_PACKAGE_BYTES 536870912 CACHE STRING
    "Largest update package a download accepts, in bytes; the download stops past it")
set(CORVEL_CONNECT_ORIGINS "https://huggingface.co https://*.huggingface.co" CACHE STRING
    "Outside origins the pages' connect-src admits, blank separated")
