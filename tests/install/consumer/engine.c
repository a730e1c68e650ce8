/* Links the installed engine through find_package and prints its version. */
#include <stdio.h>

#include <quibrel_engine.h>

int main(void) {
  printf("%s\n", quibrel_version());
  return 0;
}
