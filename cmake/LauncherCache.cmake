# launcherCacheDir(<out>): the project's cache folder, where the pinned
# toolchain and sources are kept between builds: $LAUNCHER_CACHE_DIR, else
# $XDG_CACHE_HOME/launcher-installer, else ~/.cache/launcher-installer.
# scripts/install-zig.sh chooses it the same way.
function(launcherCacheDir out)
  if(DEFINED ENV{LAUNCHER_CACHE_DIR})
    set(${out} "$ENV{LAUNCHER_CACHE_DIR}" PARENT_SCOPE)
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(${out} "$ENV{XDG_CACHE_HOME}/launcher-installer" PARENT_SCOPE)
  else()
    set(${out} "$ENV{HOME}/.cache/launcher-installer" PARENT_SCOPE)
  endif()
endfunction()
