# The known-model registry.
kovix_add_gtest(utilities_known_models_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/KnownModelsTest.cpp
    LIBS kovix_utilities kovix_hardware_config)
