# Compiler flags shared by every target. Exact IEEE arithmetic is part of the modules' contract:
# no contraction of a multiply into an add, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math -fno-math-errno -Wall -Wextra -Wpedantic
                    -Wshadow -Wnon-virtual-dtor -Wno-unused-parameter)
if(YX_WERROR)
  add_compile_options(-Werror)
endif()

if(YX_SANITIZE)
  foreach(s IN LISTS YX_SANITIZE)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fno-sanitize-recover=all)
endif()
