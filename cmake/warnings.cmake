# Warnings are errors in every target of ours.
add_compile_options(-Wall -Wextra -Werror -Wshadow -Wno-missing-field-initializers)
