// Contact details of the about page: build settings, with the maker's public addresses as
// defaults.
const env = import.meta.env

export const ABOUT_LINKS = {
  wechat: (env.VITE_ZV_CONTACT_WECHAT as string | undefined) || 'zentrova-app',
  email: (env.VITE_ZV_CONTACT_EMAIL as string | undefined) || 'support@zentrova.app',
  website: (env.VITE_ZV_WEBSITE_URL as string | undefined) || 'https://zentrova.app',
  survey: (env.VITE_ZV_SURVEY_URL as string | undefined) || 'https://zentrova.app/feedback',
}
