if(VORNU_SANITIZE)
  add_compile_options(-fsanitize=${VORNU_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VORNU_SANITIZE})
endif()
