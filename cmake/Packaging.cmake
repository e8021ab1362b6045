# Debian packages of the programs (CPack); filled in with the board build.
